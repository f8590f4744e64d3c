// The agent's entry point: the front end (cli::Main) with the session driver
// and the host session plugged in. The only place that ends the process.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/hoststate.h"
#include "base/cancel.h"
#include "cli/frontend.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::CancelToken cancel;  // cancelled by the interrupt, lives to the end
  std::shared_ptr<proto::HostInfo> host;

  cli::Hooks hooks;
  hooks.HostSession =
      [&host](const cli::Setup& s) -> base::Result<std::chrono::system_clock::time_point> {
    auto h = agent::HostSession(s.HostStatePath, s.Opts.Server, s.Opts.Name, s.Opts.Machine);
    if (!h.ok()) return h.error();
    host = *h;
    host->Mode = s.HostMode;
    auto since = std::chrono::seconds(host->StartedAt.UnixSec) +
                 std::chrono::nanoseconds(host->StartedAt.Nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  };
  hooks.MakeSession = [&host](const cli::Setup& s, const base::Logf& logf,
                              base::CancelToken& ctx) -> cli::SessionFn {
    agent::Config cfg;
    cfg.URL = s.Opts.Server;
    cfg.Name = s.Opts.Name;
    cfg.Machine = s.Opts.Machine;
    cfg.Threads = s.Threads;
    cfg.Loop = s.Opts.Loop;
    cfg.Host = host.get();
    cfg.Logf = logf;
    return [cfg, &ctx]() { return agent::Run(ctx, cfg); };
  };
  return cli::Main(args, cancel, hooks);
}
