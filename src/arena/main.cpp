// quorlin-arena: a local match server for quorlin agents. Parses the
// options, prepares the events' tables so checking never waits on them,
// serves until interrupted or until --matches matches have finished.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "arena/config.h"
#include "arena/server.h"
#include "base/text.h"
#include "bench/workload.h"
#include "match/catalogue.h"

namespace {

// Lines to standard error with the local date and time in front.
void logLine(const std::string& msg) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(mu);
  std::string line = std::string(stamp) + " " + msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Builds the tables of the chosen events' workloads and drops the events
// this machine cannot check; an event asked for by name must be checkable.
base::Result<void> prepareEvents(arena::Config& cfg, bool explicitEvents) {
  const auto t0 = std::chrono::steady_clock::now();
  logLine("下ごしらえ中(検証に使う種目の表を作ります)…");
  std::vector<match::Event> keep;
  for (const auto& e : cfg.Events) {
    auto w = match::Workload(e.Name);
    if (!w.ok()) return w.error();
    if (auto* p = dynamic_cast<const bench::Preparer*>(*w)) p->Prepare();
    if (auto* u = dynamic_cast<const bench::Unavailable*>(*w)) {
      if (auto a = u->CheckAvailable(); !a.ok()) {
        if (explicitEvents) return base::Wrap(e.Name + " はこのマシンで検証できない: ", a.error());
        logLine(e.Name + " はこのマシンで検証できないので外します: " + a.error().message());
        continue;
      }
    }
    keep.push_back(e);
  }
  if (keep.empty()) return base::Error("検証できる種目がない");
  cfg.Events = std::move(keep);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  logLine(base::Sprintf("下ごしらえ完了 %.1fs", s));
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = arena::ParseArgs(args);
  if (!parsed.ok()) {
    std::cerr << parsed.error().message() << "\n" << arena::Usage();
    return 2;
  }
  if (parsed->Help) {
    std::cerr << arena::Usage();
    return 0;
  }
  arena::Config cfg = std::move(parsed->Cfg);
  cfg.Logf = logLine;
  const bool explicitEvents = parsed->EventsGiven;

  // Interrupts are taken by one thread that asks the server to stop; they
  // are blocked before any other thread exists so no other thread gets them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  if (auto r = prepareEvents(cfg, explicitEvents); !r.ok()) {
    logLine(r.error().message());
    return 1;
  }
  arena::Server server(cfg);
  auto port = server.Listen();
  if (!port.ok()) {
    logLine(port.error().message());
    return 1;
  }
  std::atomic<bool> finished{false};
  std::thread sigThread([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (!finished.load()) server.Stop();
  });
  server.Run();
  finished.store(true);
  pthread_kill(sigThread.native_handle(), SIGTERM);
  sigThread.join();
  return 0;
}
