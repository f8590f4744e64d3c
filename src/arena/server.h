// The arena: a small match server on a loopback address. It greets agents,
// pairs the first two waiting ones, plays the configured events, checks
// every result with the engine, sends the verdict and records the match.
// Used by quorlin-arena (main.cpp) and by the integration tests.
#pragma once

#include <cstdint>
#include <memory>

#include "arena/config.h"
#include "base/error.h"

namespace arena {

class Server {
 public:
  explicit Server(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the port (the chosen one when Port is 0).
  base::Result<uint16_t> Listen();
  // Serves on the calling thread until Stop() or until Config::Matches
  // matches have finished. Call after a successful Listen().
  void Run();
  // Safe from any thread: closes every connection and makes Run return.
  void Stop();
  // Matches ended so far, with a verdict or abandoned by both players.
  int64_t MatchesFinished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace arena
