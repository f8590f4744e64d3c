// Test helpers for the arena suite: the arena on a thread of its own, a raw
// WebSocket client with timeouts (for agents that misbehave on purpose), an
// honest scripted player built on the engine, and the real agent session
// run in-process.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "arena/server.h"
#include "base/cancel.h"
#include "base/error.h"
#include "proto/msg.h"

namespace arenatest {

using std::chrono::milliseconds;

// Collects log lines from several threads.
class Lines {
 public:
  base::Logf Logf() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(s);
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // The first line that starts with prefix, or "".
  std::string Find(const std::string& prefix) const;
  std::string All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An arena serving on 127.0.0.1 from a thread of its own until destroyed.
class ArenaThread {
 public:
  explicit ArenaThread(arena::Config cfg);
  ~ArenaThread();
  uint16_t Port() const { return port_; }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/agent"; }
  // Waits until Run returned by itself (after Config::Matches matches).
  bool WaitEnded(milliseconds timeout);
  int64_t MatchesFinished() const { return server_->MatchesFinished(); }
  Lines Log;

 private:
  std::unique_ptr<arena::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// A WebSocket client whose every call gives up after a timeout.
class Raw {
 public:
  Raw();
  ~Raw();
  base::Result<void> Connect(uint16_t port, const std::string& path = "/agent");
  base::Result<std::string> Read(milliseconds timeout = milliseconds(15000));
  base::Result<proto::Msg> ReadMsg(milliseconds timeout = milliseconds(15000));
  // Reads until a message of type arrives.
  base::Result<proto::Msg> ReadType(const std::string& type,
                                    milliseconds timeout = milliseconds(15000));
  base::Result<void> Write(const std::string& text);
  base::Result<void> Send(const proto::Msg& m);
  base::Result<void> SendHello(const std::string& name, int64_t threads = 1);
  // Reads until the connection ends; the server's close code (0 for none).
  uint16_t WaitClosed(milliseconds timeout = milliseconds(15000));
  void Drop();
  void Close();

 private:
  base::Result<void> run(std::function<void(std::function<void(boost::system::error_code)>)> start,
                         milliseconds timeout);
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

// An honest answer to st computed with the engine.
proto::Result Honest(const proto::Start& st, int64_t threads);

// What a scripted player saw of its match.
struct Played {
  int64_t You = -1;
  proto::Match Match;
  std::optional<proto::Verdict> Verdict;
  std::string Error;  // text of a server `error`, if one came instead
};

// Plays one match on a connected, greeted client: every `start` is answered
// with `done` and an honest result, passed through bend first when given.
base::Result<Played> PlayHonest(Raw& r, const std::function<void(proto::Result&)>& bend = {});

// The real agent session on a thread of its own.
class AgentThread {
 public:
  AgentThread(const std::string& url, const std::string& name, int64_t threads);
  ~AgentThread();
  // Waits for Run to return; cancels it after timeout.
  base::Result<void> Wait(milliseconds timeout);
  std::optional<std::pair<int64_t, proto::Verdict>> Verdict() const;
  Lines Log;

 private:
  base::CancelToken ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Result<void> result_;
  std::optional<std::pair<int64_t, proto::Verdict>> verdict_;
  std::thread thread_;
};

}  // namespace arenatest
