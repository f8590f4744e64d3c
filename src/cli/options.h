// The command-line options of the agent and their parser. Parsing is a pure
// function of the arguments so the front end's exact output and exit status
// can be checked as data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// The match endpoint used when --server is not given.
inline constexpr const char* kDefaultServer = "wss://match.quorlin.net/agent";

struct Options {
  std::string Server = kDefaultServer;
  std::string Name = "anonymous";
  std::string Machine;
  int64_t Threads = 0;
  bool Loop = false;
  bool Host = false;  // written by both --host and --live-only
  bool Ranked = false;
  std::string HostState;
  std::string Log;
};

// The parser's verdict: options to run with, a request for help, or a
// complaint. Text is what goes to standard error for the last two.
struct Parsed {
  enum class Kind { Run, Help, Bad };
  Kind kind = Kind::Run;
  Options opts;
  std::string text;
  // Arguments after the options (ignored by the agent).
  std::vector<std::string> rest;

  // 0 for help, 2 for a complaint; meaningless for Run.
  int ExitStatus() const { return kind == Kind::Bad ? 2 : 0; }
};

// Parses args (without the program name).
Parsed ParseArgs(const std::vector<std::string>& args);

// The listing of every option with its value type, help text and default
// (when not empty).
std::string Usage();

}  // namespace cli
