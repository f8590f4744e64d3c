// The WebSocket client connection that the session driver talks to the match
// server over: dial (ws/wss), read one message, write one text message, close
// with a status code, drop. Every blocking call ends promptly on cancellation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace net {

struct DialOptions {
  // Extra trusted root certificates (PEM) on top of the system's store; empty
  // for the system store alone. Tests use it to trust their own server.
  std::string RootCAs;
};

// The parts of a server address that dialing needs.
struct Address {
  bool TLS = false;
  std::string Host;        // without brackets for IPv6
  std::string Port;        // numeric text; 80 or 443 when the address has none
  std::string HostHeader;  // host[:port] as written in the address
  std::string Target;      // path and query, at least "/"
};

// Parses a ws, wss, http or https address (http means ws, https means wss).
base::Result<Address> ParseAddress(std::string_view url);

class Conn {
 public:
  // Opens a connection with the client's defaults: no subprotocol, no
  // compression extension. wss verifies the server's certificate and name.
  static base::Result<std::unique_ptr<Conn>> Dial(base::CancelToken& ctx, std::string_view url,
                                                  const DialOptions& opt = {});

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Incoming messages longer than bytes fail the read and close the
  // connection with status 1009. 0 means no limit.
  void SetReadLimit(size_t bytes);

  // Reads the next message, text or binary. One reader at a time.
  base::Result<std::string> Read(base::CancelToken& ctx);

  // Writes data as one text message. Safe from several threads: writes are
  // queued and go out one after another.
  base::Result<void> Write(base::CancelToken& ctx, std::string_view data);

  // Sends a close frame with code and reason and waits for the server's
  // close frame, for at most timeout; then the connection is gone.
  base::Result<void> Close(base::CancelToken& ctx, uint16_t code, std::string_view reason,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Closes the socket at once, without a closing handshake. Pending reads
  // and writes fail. Idempotent.
  void Drop();

  class Core;

 private:
  explicit Conn(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace net
