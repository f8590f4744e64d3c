// The printf-style logger's shape as the rest of the program sees it: a
// function that takes one formatted message (no date prefix, no line feed
// needed); the front end adds the prefix and picks the destination.
#pragma once

#include <functional>
#include <string>

namespace base {

using Logf = std::function<void(const std::string& message)>;

}  // namespace base
