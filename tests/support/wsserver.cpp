// The scriptable test server: one io_context thread accepts and serves every
// connection; a connection's messages go to an inbox that test threads read
// with timeouts, and test threads post their sends, closes and drops.
#include "support/wsserver.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "proto/codec.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

using plainWS = websocket::stream<beast::tcp_stream>;
using tlsWS = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Completion of one posted operation, awaited with a timeout.
struct waiter {
  // mu guards done and err; finish may run on the io thread before or after wait starts, and the
  // predicate form of wait_for covers both orders and spurious wakeups.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string err;
  // An empty e means success; the flag is set under the lock and waiters are notified after it is
  // released.
  void finish(std::string e = {}) {
    {
      std::lock_guard lock(mu);
      done = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  // Fails with "<what>: timed out" when finish never came, or "<what>: <err>" when it came with a
  // message.
  base::Result<void> wait(milliseconds timeout, std::string_view what) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [this] { return done; }))
      return base::Error(std::string(what) + ": timed out");
    if (!err.empty()) return base::Error(std::string(what) + ": " + err);
    return base::Ok();
  }
};

}  // namespace

// State shared by a Server, its Peers and the io thread, which runs ioc; mu guards pending, all,
// serve, serveThreads and accepted, which the io thread and test threads both touch.
struct Peer::ServerCore {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no asynchronous operation is pending, so the io thread
  // lives until ioc.stop().
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::optional<ssl::context> sslctx;
  tcp::acceptor acceptor{ioc};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Peer::Core>> pending;  // waiting for Accept
  std::vector<std::shared_ptr<Peer::Core>> all;     // every connection
  std::function<void(Peer&)> serve;
  std::vector<std::thread> serveThreads;
  int accepted = 0;
  // Set by the Server constructor; ready hands serve threads this weak copy so a thread that
  // starts after the server is gone returns without building a Peer.
  std::weak_ptr<ServerCore> self;

  std::thread thread;

  ~ServerCore();
  void acceptNext();
  void ready(std::shared_ptr<Peer::Core> c);
  void closeAll();
};

// Holds one of plain_ or tls_, chosen by whether the server has a TLS context; buffers, writes_,
// writing_ and current_ are touched only on the io thread, while inbox_, close_, headers_ and
// serverName_ sit under mu_ because test threads read them.
class Peer::Core {
 public:
  Core(Peer::ServerCore& s, tcp::socket sock) : server_(s) {
    if (s.sslctx)
      tls_ = std::make_unique<tlsWS>(beast::tcp_stream(std::move(sock)), *s.sslctx);
    else
      plain_ = std::make_unique<plainWS>(beast::tcp_stream(std::move(sock)));
    with([](auto& ws) {
      // A limit of 0 lifts Beast's cap on incoming message size, and without auto-fragmenting each
      // sent message goes out as a single frame.
      ws.read_message_max(0);
      ws.auto_fragment(false);
    });
  }

  // Calls f with whichever stream exists, so one generic lambda serves both the plain and the TLS
  // connection.
  template <class F>
  void with(F&& f) {
    if (plain_)
      f(*plain_);
    else
      f(*tls_);
  }

  // io thread: TLS handshake when asked, the HTTP upgrade request, accept.
  void start(std::shared_ptr<Core> self) {
    // The shared pointer self is captured by each handler so the Core outlives its pending
    // operations; only TLS connections do the handshake first.
    if (tls_) {
      tls_->next_layer().async_handshake(ssl::stream_base::server, [this, self](error_code ec) {
        if (ec) return end(std::string("TLS handshake: ") + ec.message());
        // The name is recorded only when the client sent one in its greeting, so serverName_ stays
        // empty otherwise.
        if (const char* sni =
                SSL_get_servername(tls_->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard lock(mu_);
          serverName_ = sni;
        }
        upgrade(self);
      });
      return;
    }
    upgrade(self);
  }

  void upgrade(std::shared_ptr<Core> self) {
    with([&](auto& ws) {
      http::async_read(ws.next_layer(), hbuf_, req_, [this, self](error_code ec, size_t) {
        if (ec) return end(std::string("upgrade request: ") + ec.message());
        {
          std::lock_guard lock(mu_);
          // Stores one "Name: value\n" line per header field of the upgrade request, in request
          // order.
          for (const auto& f : req_)
            headers_ += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        }
        with([&](auto& ws) {
          ws.async_accept(req_, [this, self](error_code ec) {
            if (ec) return end(std::string("accept: ") + ec.message());
            // The connection becomes visible to Accept or a Serve thread only after the WebSocket
            // handshake has completed, and reading starts after that.
            server_.ready(self);
            readLoop();
          });
        });
      });
    });
  }

  // One read is outstanding at a time; each completed message is copied into the inbox, readers
  // are woken, the buffer is cleared and the next read is started.
  void readLoop() {
    with([&](auto& ws) {
      ws.async_read(rbuf_, [this](error_code ec, size_t) {
        if (ec) {
          // Beast reports a received close frame as the closed error; its code and reason are
          // stored before end so read and waitClosed can report them.
          if (ec == websocket::error::closed) {
            std::lock_guard lock(mu_);
            with([&](auto& ws) {
              close_.CloseFrame = true;
              close_.Code = static_cast<uint16_t>(ws.reason().code);
              close_.Reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            });
          }
          return end(ec.message());
        }
        {
          std::lock_guard lock(mu_);
          inbox_.push_back(beast::buffers_to_string(rbuf_.data()));
        }
        cv_.notify_all();
        rbuf_.clear();
        readLoop();
      });
    });
  }

  // Only the first call takes effect: later failures, such as a read error after a drop, do not
  // replace the recorded reason.
  void end(std::string why) {
    {
      std::lock_guard lock(mu_);
      if (close_.Ended) return;
      close_.Ended = true;
      close_.Error = std::move(why);
    }
    cv_.notify_all();
  }

  // One queued operation: when close is set a closing handshake is sent and data is ignored; w is
  // finished with the error text, or empty on success.
  struct outgoing {
    std::shared_ptr<waiter> w;
    std::string data;
    bool binary = false;
    std::optional<websocket::close_reason> close;
  };

  // Runs on the io thread only; the queue lets several posted sends wait, since a stream may have
  // only one write in flight.
  void enqueue(outgoing o) {
    writes_.push_back(std::move(o));
    if (!writing_) pump();
  }

  // current_ owns the data while async_write reads from it; each completion finishes its waiter
  // and starts the next entry, and writing_ drops to false once the queue is empty.
  void pump() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    current_ = std::move(writes_.front());
    writes_.pop_front();
    with([&](auto& ws) {
      if (current_.close) {
        ws.async_close(*current_.close, [this](error_code ec) {
          current_.w->finish(ec ? ec.message() : std::string());
          pump();
        });
        return;
      }
      ws.binary(current_.binary);
      ws.async_write(asio::buffer(current_.data), [this](error_code ec, size_t) {
        current_.w->finish(ec ? ec.message() : std::string());
        pump();
      });
    });
  }

  // Closes the TCP socket beneath the WebSocket and TLS layers, so pending reads fail and end
  // records that failure.
  void drop() {
    with([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  }

  // Messages that arrived before the connection ended are still returned in order; only once the
  // inbox is empty does the end show up as an error.
  base::Result<std::string> read(milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !inbox_.empty() || close_.Ended; }))
      return base::Error("read: timed out");
    if (!inbox_.empty()) {
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    // For a client that closed with status 1000, the error names status 1000 and the quoted reason
    // text.
    if (close_.CloseFrame)
      return base::Error(base::Sprintf("read: closed by the client (status %u, reason %s)",
                                       close_.Code, base::Quote(close_.Reason).c_str()));
    return base::Error("read: " + close_.Error);
  }

  // Returns a copy of the close state; after a timeout its Ended is false.
  CloseInfo waitClosed(milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return close_.Ended; });
    return close_;
  }

  std::string headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }

  std::string serverName() const {
    std::lock_guard lock(mu_);
    return serverName_;
  }

 private:
  Peer::ServerCore& server_;
  std::unique_ptr<plainWS> plain_;
  std::unique_ptr<tlsWS> tls_;
  beast::flat_buffer hbuf_;
  beast::flat_buffer rbuf_;
  http::request<http::string_body> req_;
  std::deque<outgoing> writes_;
  bool writing_ = false;
  outgoing current_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  CloseInfo close_;
  std::string headers_;
  std::string serverName_;
};

// closeAll and stop run on the io thread through post, and join waits for that thread to finish
// running ioc.
Peer::ServerCore::~ServerCore() {
  asio::post(ioc, [this] {
    closeAll();
    ioc.stop();
  });
  thread.join();
  // Threads are joined before the connections' streams go, streams before
  // the io_context.
  pending.clear();
  all.clear();
}

// Each new socket gets a Core that is added to all before its handshake starts, then the next
// accept is armed; an error, as after closeAll closes the acceptor, ends the chain.
void Peer::ServerCore::acceptNext() {
  acceptor.async_accept([this](error_code ec, tcp::socket sock) {
    if (ec) return;  // closed
    auto c = std::make_shared<Peer::Core>(*this, std::move(sock));
    {
      std::lock_guard lock(mu);
      all.push_back(c);
    }
    c->start(c);
    acceptNext();
  });
}

// Runs on the io thread under mu; accepted counts every handshaken connection, whether it goes to
// a Serve thread or to pending.
void Peer::ServerCore::ready(std::shared_ptr<Peer::Core> c) {
  std::lock_guard lock(mu);
  ++accepted;
  if (serve) {
    auto fn = serve;
    std::weak_ptr<ServerCore> weak = self;
    // The thread copies fn so a later Serve call does not affect it, and builds its Peer only if
    // the server still exists.
    serveThreads.emplace_back([fn, weak, c] {
      auto s = weak.lock();
      if (!s) return;
      Peer p(std::move(s), c);
      fn(p);
    });
    return;
  }
  pending.push_back(std::move(c));
  cv.notify_all();
}

// Connections are copied out under mu and dropped after the lock is released.
void Peer::ServerCore::closeAll() {
  error_code ec;
  acceptor.close(ec);
  std::vector<std::shared_ptr<Peer::Core>> cs;
  {
    std::lock_guard lock(mu);
    cs = all;
  }
  for (auto& c : cs) c->drop();
}

Peer::Peer(std::shared_ptr<ServerCore> server, std::shared_ptr<Core> core)
    : server_(std::move(server)), core_(std::move(core)) {}

Peer::~Peer() = default;

base::Result<std::string> Peer::Read(milliseconds timeout) { return core_->read(timeout); }

base::Result<proto::Msg> Peer::ReadMsg(milliseconds timeout) {
  auto text = Read(timeout);
  if (!text.ok()) return text.error();
  auto m = proto::Decode(*text);
  // The error quotes at most the first 200 characters of the message text.
  if (!m.ok()) return base::Wrap("decode " + base::Quote(text->substr(0, 200)) + ": ", m.error());
  return m;
}

base::Result<proto::Msg> Peer::ReadType(std::string_view type, std::vector<proto::Msg>* skipped,
                                        milliseconds timeout) {
  // All reads share one deadline; for a 1000 ms timeout and a non-matching message after 300 ms,
  // the next read gets about 700 ms, and left is clamped at 0 so a late call still takes a message
  // already queued.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = milliseconds(0);
    auto m = ReadMsg(left);
    if (!m.ok()) return base::Wrap("waiting for " + std::string(type) + ": ", m.error());
    if (m->Type == type) return m;
    if (skipped) skipped->push_back(std::move(*m));
  }
}

base::Result<void> Peer::Send(std::string_view data, bool binary, milliseconds timeout) {
  // The waiter is shared with the io thread so finish still has live memory after a timed-out
  // wait; data is copied because the view may not outlive the posted work.
  auto w = std::make_shared<waiter>();
  Core::outgoing o;
  o.w = w;
  o.data = std::string(data);
  o.binary = binary;
  asio::post(server_->ioc, [c = core_, o = std::move(o)]() mutable { c->enqueue(std::move(o)); });
  return w->wait(timeout, "send");
}

base::Result<void> Peer::SendMsg(const proto::Msg& m, milliseconds timeout) {
  auto text = proto::Encode(m);
  if (!text.ok()) return text.error();
  return Send(*text, false, timeout);
}

base::Result<void> Peer::Close(uint16_t code, std::string_view reason, milliseconds timeout) {
  auto w = std::make_shared<waiter>();
  Core::outgoing o;
  o.w = w;
  o.close = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  asio::post(server_->ioc, [c = core_, o = std::move(o)]() mutable { c->enqueue(std::move(o)); });
  return w->wait(timeout, "close");
}

// Waits up to kWait for the drop to run on the io thread; the result is ignored.
void Peer::Drop() {
  auto w = std::make_shared<waiter>();
  asio::post(server_->ioc, [c = core_, w] {
    c->drop();
    w->finish();
  });
  (void)w->wait(kWait, "drop");
}

CloseInfo Peer::WaitClosed(milliseconds timeout) { return core_->waitClosed(timeout); }

std::string Peer::RequestHeaders() const { return core_->headers(); }

std::string Peer::ServerName() const { return core_->serverName(); }

// self is set before any connection can arrive; port 0 lets the system choose a free port, which
// Port reads back, and the first accept is armed before the io thread starts running.
Server::Server(Options opt) : core_(std::make_shared<Peer::ServerCore>()), tls_(opt.TLS) {
  core_->self = core_;
  if (opt.TLS) {
    core_->sslctx.emplace(ssl::context::tls_server);
    core_->sslctx->use_certificate_chain(asio::buffer(opt.CertPEM));
    core_->sslctx->use_private_key(asio::buffer(opt.KeyPEM), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  core_->acceptor.open(ep.protocol());
  core_->acceptor.set_option(asio::socket_base::reuse_address(true));
  core_->acceptor.bind(ep);
  core_->acceptor.listen();
  core_->acceptNext();
  core_->thread = std::thread([c = core_.get()] { c->ioc.run(); });
}

// closeAll is posted to the io thread; the loop clears serve and swaps out the serve threads under
// mu each round, repeating until none are left, so threads added while joining are joined too.
Server::~Server() {
  asio::post(core_->ioc, [c = core_.get()] { c->closeAll(); });
  std::vector<std::thread> threads;
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      core_->serve = nullptr;
      threads.swap(core_->serveThreads);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

uint16_t Server::Port() const { return core_->acceptor.local_endpoint().port(); }

std::string Server::URL(std::string_view scheme) const {
  std::string s = scheme.empty() ? (tls_ ? "wss" : "ws") : std::string(scheme);
  return s + "://127.0.0.1:" + std::to_string(Port()) + "/";
}

// Returns null on timeout; each pending connection is handed out once, in handshake order.
std::shared_ptr<Peer> Server::Accept(milliseconds timeout) {
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_for(lock, timeout, [this] { return !core_->pending.empty(); }))
    return nullptr;
  auto c = std::move(core_->pending.front());
  core_->pending.pop_front();
  return std::make_shared<Peer>(core_, std::move(c));
}

void Server::Serve(std::function<void(Peer&)> fn) {
  std::lock_guard lock(core_->mu);
  core_->serve = std::move(fn);
}

int Server::Accepted() const {
  std::lock_guard lock(core_->mu);
  return core_->accepted;
}

CertPair SelfSigned(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  // Version 2 stands for X.509 v3; the common name is the first DNS name, else the first IP
  // address, else "test".
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  std::string cn = dnsNames.empty() ? (ips.empty() ? "test" : ips[0]) : dnsNames[0];
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);

  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject, as it signs itself; an extension whose text fails
  // to parse is skipped.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (!san.empty()) addExt(NID_subject_alt_name, san);
  // Marked as a CA so a client can trust the certificate as its own root.
  addExt(NID_basic_constraints, "critical,CA:TRUE");
  addExt(NID_key_usage, "critical,digitalSignature,keyCertSign");
  X509_sign(x, key, EVP_sha256());

  // Copies the memory BIO's contents into a string and frees the BIO.
  auto toString = [](BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  CertPair out{toString(cb), toString(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace testsupport
