// One session with the match server: prepare the tables, connect, greet,
// then run the ordered events and print the verdict. The front end calls Run
// once per session (again and again when looping).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "proto/msg.h"

namespace agent {

// What the observer hook sees: a message and whether this agent made it.
struct Event {
  proto::Msg Msg;
  bool Self = false;  // true for the agent's own progress samples
};

struct Config {
  std::string URL;      // ws, wss, http or https
  std::string Name;     // public display name
  std::string Machine;  // public device name; empty for none
  int64_t Threads = 1;  // threads of "multi" events, already resolved
  bool Loop = false;    // stay connected after a verdict
  // Host mode: sent inside hello. Owned by the caller, who keeps it alive
  // while sessions run; Run turns Loop on and Search off when it is set.
  const proto::HostInfo* Host = nullptr;
  bool Search = false;         // ask for an opponent with "search" after hello
  int64_t SearchDuration = 0;  // ns
  int64_t SearchRuns = 0;
  std::string Mode;
  base::Logf Logf;  // absent: lines are discarded
  std::function<void(int64_t you, const proto::Verdict& v)> OnVerdict;
  // Called for every message, from several threads, possibly at once.
  std::function<void(const Event& e)> OnEvent;
  std::function<void()> OnConnected;
};

// Runs one session. Returns success only after a verdict without looping;
// otherwise the error that ended it (the token's error on cancellation).
base::Result<void> Run(base::CancelToken& ctx, const Config& cfg);

// Builds the large workload tables once per process; later calls return at
// once, concurrent first calls wait for the one that does the work.
void Prepare();

}  // namespace agent
