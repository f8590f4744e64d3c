// Event execution: answers one "start" order by running the workload the
// ordered number of times, streaming progress through a one-slot mailbox.
// Used by the session driver; tests drive it with their own writer.
#pragma once

#include <functional>

#include "agent/agent.h"
#include "agent/meter.h"
#include "base/cancel.h"
#include "base/error.h"
#include "proto/msg.h"

namespace agent {

// Writes one message to the server.
using writeFn = std::function<base::Result<void>(const proto::Msg& m)>;
// Passes an Event to Config::OnEvent when that is set.
using observer = std::function<void(const Event& e)>;

// Runs the event of st and returns its result (one RunResult per run), the
// lookup's or availability check's error, or the token's error when
// cancelled. Every progress message has been written or dropped on return.
base::Result<proto::Result> runEvent(base::CancelToken& ctx, const writeFn& write,
                                     const observer& observe, meter& m, const proto::Start& st,
                                     const Config& cfg);

// Logs the verdict from the point of view of player you.
void report(int64_t you, const Config& cfg, const proto::Verdict& v);

}  // namespace agent
