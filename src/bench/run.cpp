// Placeholder until the run loop lands.
#include "bench/run.h"
