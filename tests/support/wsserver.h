// A scriptable WebSocket server on 127.0.0.1 (plain or TLS) for tests of the
// agent, the front end and the local match server: a test accepts connections
// and reads, sends, closes or drops on each one as its script says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/msg.h"

namespace testsupport {

using std::chrono::milliseconds;
inline constexpr milliseconds kWait{10000};

// How a connection ended, seen from the server.
struct CloseInfo {
  bool Ended = false;       // false: still open when the wait timed out
  bool CloseFrame = false;  // the client sent a close frame
  uint16_t Code = 0;        // its status code
  std::string Reason;       // its reason text
  std::string Error;        // the read failure otherwise (such as end of file)
};

// One accepted connection. Calls block at most for their timeout.
class Peer {
 public:
  class Core;
  struct ServerCore;
  Peer(std::shared_ptr<ServerCore> server, std::shared_ptr<Core> core);
  ~Peer();

  // The next message from the client; fails once the connection has ended
  // (the text then says how) or when nothing came within timeout.
  base::Result<std::string> Read(milliseconds timeout = kWait);
  base::Result<proto::Msg> ReadMsg(milliseconds timeout = kWait);
  // Reads until a message of the given type; the ones before it are appended
  // to skipped when given.
  base::Result<proto::Msg> ReadType(std::string_view type,
                                    std::vector<proto::Msg>* skipped = nullptr,
                                    milliseconds timeout = kWait);

  // Sends one message (text, or binary when asked) and waits until written.
  base::Result<void> Send(std::string_view data, bool binary = false, milliseconds timeout = kWait);
  base::Result<void> SendMsg(const proto::Msg& m, milliseconds timeout = kWait);

  // Starts a closing handshake with code and reason.
  base::Result<void> Close(uint16_t code, std::string_view reason, milliseconds timeout = kWait);
  // Closes the TCP connection at once, without a closing handshake.
  void Drop();
  // Waits until the connection has ended; messages not yet read are skipped.
  CloseInfo WaitClosed(milliseconds timeout = kWait);

  // The client's upgrade request: one "Name: value" line per header field.
  std::string RequestHeaders() const;
  // The server name the client asked for in its TLS greeting (SNI).
  std::string ServerName() const;

 private:
  std::shared_ptr<ServerCore> server_;
  std::shared_ptr<Core> core_;
};

class Server {
 public:
  struct Options {
    bool TLS = false;
    std::string CertPEM;  // with TLS: the certificate chain and its key
    std::string KeyPEM;
  };
  Server() : Server(Options{}) {}
  explicit Server(Options opt);
  // Stops accepting, drops every connection and joins the Serve threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // "ws://127.0.0.1:<port>/" (or wss); scheme replaces ws/wss when given.
  std::string URL(std::string_view scheme = {}) const;

  // The next connection whose WebSocket handshake completed, or null.
  std::shared_ptr<Peer> Accept(milliseconds timeout = kWait);
  // From now on runs fn on a thread of its own for each new connection
  // instead of queueing it for Accept.
  void Serve(std::function<void(Peer&)> fn);
  // Connections that completed the handshake so far.
  int Accepted() const;

 private:
  std::shared_ptr<Peer::ServerCore> core_;
  bool tls_;
};

struct CertPair {
  std::string CertPEM;
  std::string KeyPEM;
};
// A self-signed certificate with a fresh P-256 key, valid from an hour ago
// for a day, naming the given DNS names and IP addresses.
CertPair SelfSigned(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);

}  // namespace testsupport
