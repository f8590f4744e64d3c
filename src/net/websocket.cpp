// WebSocket client over Beast and Asio. Each connection runs its own
// io_context on one thread; public calls post their operation there and wait
// for its completion or for cancellation, which closes the socket.
#include "net/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// One blocking call's completion: filled on the io thread, awaited by the
// caller. A cancelled waiter lets the caller go before the operation ends.
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. finish acts only on its first call, so err and data keep the
  // first result and later finishes are ignored.
  bool done = false;
  bool cancelled = false;
  std::string err;   // failure text; empty on success
  std::string data;  // the message of a read

  void finish(std::string failure = {}, std::string payload = {}) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(failure);
      data = std::move(payload);
    }
    cv.notify_all();
  }
  // This does not set done, so a caller that checks done under mu after wait can tell a cancelled
  // wait from a completion.
  void cancel() {
    {
      std::lock_guard lock(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
  // True when the operation completed, false when cancellation came first.
  bool wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done || cancelled; });
    return done;
  }
};

std::string failText(std::string_view step, const error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A literal address is not sent as a TLS server name, so this decides whether SNI is set.
bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return base::Error("invalid server address " + base::Quote(url) + ": " +
                       parsed.error().message());
  const auto& u = *parsed;
  Address a;
  std::string scheme = lower(u.scheme());
  if (scheme == "ws" || scheme == "http") {
    a.Port = "80";
  } else if (scheme == "wss" || scheme == "https") {
    a.TLS = true;
    a.Port = "443";
  } else {
    return base::Error("unsupported scheme " + base::Quote(u.scheme()) +
                       " in server address (use ws, wss, http or https)");
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return base::Error("server address " + base::Quote(url) + " names no host");
  a.Host = u.host_address();
  if (u.has_port()) {
    if (u.port().empty())
      return base::Error("server address " + base::Quote(url) + " has an empty port");
    a.Port = std::string(u.port());
  }
  a.HostHeader = std::string(u.encoded_host_and_port());
  a.Target = std::string(u.encoded_target());
  if (a.Target.empty() || a.Target[0] != '/') a.Target.insert(0, "/");
  return a;
}

class Conn::Core {
 public:
  using plainWS = websocket::stream<beast::tcp_stream>;
  using tlsWS = websocket::stream<ssl::stream<beast::tcp_stream>>;

  // The work guard keeps run() from returning while nothing is pending, so the thread stays alive
  // until the destructor stops it.
  explicit Core(const Address& addr) : addr_(addr) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Closing and stopping are posted so they run on the io thread itself. stop makes run() return
  // without running any handlers still queued, and join waits until that has happened.
  ~Core() {
    asio::post(ioc_, [this] {
      closeSocket();
      ioc_.stop();
    });
    thread_.join();
  }

  // Builds the stream; called before the io thread touches it.
  base::Result<void> setup(const DialOptions& opt) {
    // Exactly one of plain_ and tls_ is set, and with() dispatches to it; before setup, with()
    // does nothing.
    if (!addr_.TLS) {
      plain_ = std::make_unique<plainWS>(ioc_);
    } else {
      // Peers are verified against the system trust store plus any extra roots given in
      // opt.RootCAs.
      sslctx_.emplace(ssl::context::tls_client);
      error_code ec;
      sslctx_->set_default_verify_paths(ec);
      if (ec) return base::Error(failText("TLS trust store", ec));
      if (!opt.RootCAs.empty()) {
        sslctx_->add_certificate_authority(asio::buffer(opt.RootCAs), ec);
        if (ec) return base::Error(failText("TLS root certificates", ec));
      }
      sslctx_->set_verify_mode(ssl::verify_peer);
      tls_ = std::make_unique<tlsWS>(ioc_, *sslctx_);
    }
    with([](auto& ws) {
      // One frame per message, no extension offered.
      ws.auto_fragment(false);
      websocket::permessage_deflate pmd;
      pmd.client_enable = false;
      ws.set_option(pmd);
    });
    return base::Ok();
  }

  template <class F>
  void with(F&& f) {
    if (plain_)
      f(*plain_);
    else if (tls_)
      f(*tls_);
  }

  // Everything below runs on the io thread.

  void dial(std::shared_ptr<waiter> w) {
    // The chain is resolve, connect, an optional TLS handshake, then the WebSocket handshake; a
    // failure at any step finishes the waiter with text naming that step. If dead_ was set while
    // the lookup ran, a successful lookup is reported as aborted.
    resolver_.async_resolve(
        addr_.Host, addr_.Port, [this, w](error_code ec, tcp::resolver::results_type rs) {
          if (ec || dead_)
            return w->finish(
                failText("resolve " + addr_.Host, ec ? ec : asio::error::operation_aborted));
          // Both stream variants have a tcp_stream as their lowest layer, so the connect code is
          // shared.
          auto& sock = plain_ ? beast::get_lowest_layer(*plain_) : beast::get_lowest_layer(*tls_);
          sock.async_connect(rs, [this, w](error_code ec, const tcp::endpoint&) {
            if (ec) return w->finish(failText("connect " + addr_.Host + ":" + addr_.Port, ec));
            if (!tls_) return wsHandshake(w);
            auto& tlsStream = tls_->next_layer();
            // The server name is sent only for host names, and the certificate is then checked
            // against addr_.Host.
            if (!isIPLiteral(addr_.Host) &&
                !SSL_set_tlsext_host_name(tlsStream.native_handle(), addr_.Host.c_str()))
              return w->finish("TLS handshake: cannot set the server name");
            tlsStream.set_verify_callback(ssl::host_name_verification(addr_.Host));
            tlsStream.async_handshake(ssl::stream_base::client, [this, w](error_code ec) {
              if (ec) return w->finish(failText("TLS handshake with " + addr_.Host, ec));
              wsHandshake(w);
            });
          });
        });
  }

  void wsHandshake(std::shared_ptr<waiter> w) {
    with([&](auto& ws) {
      ws.async_handshake(addr_.HostHeader, addr_.Target, [this, w](error_code ec) {
        if (ec) return w->finish(failText("WebSocket handshake", ec));
        // Closing handshakes (ours, or the one a failed read starts) must
        // not wait on a silent server for ever.
        with([](auto& ws) {
          // Beast's own size limit is switched off, and limit_ takes its place. The idle timeout
          // and pings are off, so a quiet connection stays open.
          ws.read_message_max(0);
          websocket::stream_base::timeout t;
          t.handshake_timeout = std::chrono::seconds(5);
          t.idle_timeout = websocket::stream_base::none();
          t.keep_alive_pings = false;
          ws.set_option(t);
        });
        w->finish();
      });
    });
  }

  // The limit is checked here rather than by Beast: Beast's own refusal
  // tears the connection down while the rest of the message is still
  // arriving, and the server may then never see the 1009 close frame.
  void setReadLimit(size_t bytes) { limit_ = bytes; }

  // Only one read may run at a time, because rbuf_ collects every frame of the message being read.
  void read(std::shared_ptr<waiter> w) {
    if (dead_) return w->finish("read: connection closed");
    if (reading_) return w->finish("read: another read is in progress");
    reading_ = true;
    rbuf_.clear();
    readMore(std::move(w));
  }

  void readMore(std::shared_ptr<waiter> w) {
    with([&](auto& ws) {
      // Each step reads at most 64 KiB, so the limit is checked between steps and a message can
      // pass limit_ by up to one step before it is refused.
      ws.async_read_some(rbuf_, 64 * 1024, [this, w](error_code ec, size_t) {
        if (ec) {
          reading_ = false;
          return w->finish(readFailText(ec));
        }
        // A limit_ of 0 means no limit.
        if (limit_ && rbuf_.size() > limit_) {
          rbuf_.clear();
          rbuf_.shrink_to_fit();
          // reading_ stays true until the close completes, so no other read can start on the
          // half-read message.
          return refuseTooBig(w);
        }
        bool whole = false;
        with([&](auto& ws) { whole = ws.is_message_done(); });
        if (!whole) return readMore(w);
        reading_ = false;
        w->finish({}, beast::buffers_to_string(rbuf_.data()));
        rbuf_.clear();
        // Give back the memory of an unusually large message.
        if (rbuf_.capacity() > 64 * 1024) rbuf_.shrink_to_fit();
      });
    });
  }

  // Closes with 1009; the read fails once the closing handshake is over.
  void refuseTooBig(std::shared_ptr<waiter> w) {
    std::string why = base::Sprintf("read: message longer than %zu bytes", limit_);
    // If the server does not answer within 5 s, the timer closes the socket, which also ends the
    // pending close.
    armCloseTimer(std::chrono::seconds(5));
    outgoing o;
    o.done = [this, w, why](const std::string&) {
      reading_ = false;
      w->finish(why);
    };
    o.close = websocket::close_reason(websocket::close_code::too_big);
    enqueue(std::move(o));
  }

  std::string readFailText(const error_code& ec) {
    // When the server closes, its status code and any reason are reported; other errors get the
    // generic read text.
    if (ec == websocket::error::closed) {
      std::string text;
      with([&](auto& ws) {
        const auto& r = ws.reason();
        text = base::Sprintf("read: the server closed the connection (status %u",
                             static_cast<unsigned>(r.code));
        if (!r.reason.empty())
          text += ", reason " + base::Quote(std::string(r.reason.data(), r.reason.size()));
        text += ")";
      });
      return text;
    }
    return failText("read", ec);
  }

  // Holds either text to send or a close frame. done runs on the io thread and gets empty text on
  // success.
  struct outgoing {
    std::function<void(const std::string& err)> done;
    std::string data;
    std::optional<websocket::close_reason> close;
  };

  // Queuing keeps one write or close in flight at a time, since Beast allows only one outstanding
  // write on a stream.
  void enqueue(outgoing o) {
    writes_.push_back(std::move(o));
    if (!writing_) pump();
  }

  // current_ holds the item whose handler is pending, which keeps its data buffer alive during
  // async_write. Once dead_ is set, queued items are failed one after another without touching the
  // stream.
  void pump() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    current_ = std::move(writes_.front());
    writes_.pop_front();
    if (dead_) {
      current_.done(current_.close ? "close: connection closed" : "write: connection closed");
      return pump();
    }
    if (current_.close) {
      with([&](auto& ws) {
        // A finished close marks the connection dead and stops the timer, whether or not it
        // succeeded, so later writes fail at once.
        ws.async_close(*current_.close, [this](error_code ec) {
          dead_ = true;
          closeTimer_.cancel();
          current_.done(ec ? failText("close", ec) : std::string());
          pump();
        });
      });
      return;
    }
    with([&](auto& ws) {
      // Every message is sent as a text frame.
      ws.text(true);
      ws.async_write(asio::buffer(current_.data), [this](error_code ec, size_t) {
        current_.done(ec ? failText("write", ec) : std::string());
        pump();
      });
    });
  }

  // expires_after cancels any earlier wait, whose handler then sees an error and does nothing;
  // only a real expiry closes the socket.
  void armCloseTimer(std::chrono::milliseconds timeout) {
    closeTimer_.expires_after(timeout);
    closeTimer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
  }

  // The timer is armed before the close is queued, so it also counts time spent behind earlier
  // writes.
  void startClose(std::shared_ptr<waiter> w, uint16_t code, std::string reason,
                  std::chrono::milliseconds timeout) {
    armCloseTimer(timeout);
    outgoing o;
    o.done = [w](const std::string& err) { w->finish(err); };
    o.close = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    enqueue(std::move(o));
  }

  // Closing the TCP layer makes pending reads, writes and handshakes fail, and cancelling the
  // resolver aborts a lookup. dead_ makes later operations fail without touching the stream.
  void closeSocket() {
    dead_ = true;
    resolver_.cancel();
    closeTimer_.cancel();
    with([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  }

  // This is for other threads: the stream is only ever touched on the io thread.
  void postClose() {
    asio::post(ioc_, [this] { closeSocket(); });
  }

  asio::io_context ioc_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  Address addr_;
  std::optional<ssl::context> sslctx_;
  std::unique_ptr<plainWS> plain_;
  std::unique_ptr<tlsWS> tls_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer closeTimer_{ioc_};
  beast::flat_buffer rbuf_;
  size_t limit_ = 0;
  bool dead_ = false;
  bool reading_ = false;
  bool writing_ = false;
  outgoing current_;
  std::deque<outgoing> writes_;
  std::thread thread_;
};

namespace {

// Posts start to the connection's thread and waits for it to finish or for
// ctx to be cancelled. Cancellation closes the socket before it wakes the
// caller, so no later call can find the stream half-used.
template <class Start>
std::shared_ptr<waiter> call(const std::shared_ptr<Conn::Core>& core, base::CancelToken& ctx,
                             Start start) {
  // If ctx is already cancelled, the operation is never posted, but the socket is still closed.
  auto w = std::make_shared<waiter>();
  if (ctx.Cancelled()) {
    core->postClose();
    w->cancel();
    return w;
  }
  // Through the weak pointer, a late cancel callback finds the core gone instead of keeping it
  // alive.
  std::weak_ptr<Conn::Core> weak = core;
  base::CancelScope scope(ctx, [w, weak] {
    if (auto c = weak.lock()) c->postClose();
    w->cancel();
  });
  asio::post(core->ioc_, [c = core.get(), w, start]() mutable { start(*c, w); });
  // The io thread may still finish w after a cancelled wait returns, which is why the waiter is
  // shared.
  w->wait();
  return w;
}

}  // namespace

Conn::Conn(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::Dial(base::CancelToken& ctx, std::string_view url,
                                               const DialOptions& opt) {
  auto addr = ParseAddress(url);
  if (!addr.ok()) return addr.error();
  auto core = std::make_shared<Core>(*addr);
  if (auto r = core->setup(opt); !r.ok()) return r.error();
  auto w = call(core, ctx, [](Core& c, std::shared_ptr<waiter> w) { c.dial(std::move(w)); });
  // Taking mu makes this done check agree with a finish racing on the io thread.
  std::lock_guard lock(w->mu);
  if (!w->done) {
    // A name lookup cannot be interrupted; let it finish off this thread.
    std::thread([c = std::move(core)]() mutable { c.reset(); }).detach();
    return base::CancelToken::Err();
  }
  // A cancellation that arrives after the dial completed still fails it, and core is destroyed
  // here.
  if (ctx.Cancelled()) return base::CancelToken::Err();
  if (!w->err.empty()) return base::Error(w->err);
  return std::unique_ptr<Conn>(new Conn(std::move(core)));
}

// limit_ is written only on the io thread. readMore checks it at each step, so it also applies to
// a read already in progress. There is no cancel token, so this always waits.
void Conn::SetReadLimit(size_t bytes) {
  auto w = std::make_shared<waiter>();
  asio::post(core_->ioc_, [c = core_.get(), w, bytes] {
    c->setReadLimit(bytes);
    w->finish();
  });
  w->wait();
}

base::Result<std::string> Conn::Read(base::CancelToken& ctx) {
  auto w = call(core_, ctx, [](Core& c, std::shared_ptr<waiter> w) { c.read(std::move(w)); });
  std::lock_guard lock(w->mu);
  // A cancelled read returns the cancel error even if a message had arrived.
  if (!w->done || ctx.Cancelled()) return base::CancelToken::Err();
  if (!w->err.empty()) return base::Error(w->err);
  return std::move(w->data);
}

base::Result<void> Conn::Write(base::CancelToken& ctx, std::string_view data) {
  // The data is copied before posting, because the caller's buffer may be gone when the queued
  // write runs after a cancelled call.
  std::string copy(data);
  auto w = call(core_, ctx, [copy = std::move(copy)](Core& c, std::shared_ptr<waiter> w) mutable {
    Core::outgoing o;
    o.done = [w](const std::string& err) { w->finish(err); };
    o.data = std::move(copy);
    c.enqueue(std::move(o));
  });
  std::lock_guard lock(w->mu);
  if (!w->done || ctx.Cancelled()) return base::CancelToken::Err();
  if (!w->err.empty()) return base::Error(w->err);
  return base::Ok();
}

// code and reason go into the close frame. After timeout with no reply from the server, the socket
// is closed.
base::Result<void> Conn::Close(base::CancelToken& ctx, uint16_t code, std::string_view reason,
                               std::chrono::milliseconds timeout) {
  std::string why(reason);
  auto w = call(core_, ctx,
                [why = std::move(why), code, timeout](Core& c, std::shared_ptr<waiter> w) mutable {
                  c.startClose(std::move(w), code, std::move(why), timeout);
                });
  std::lock_guard lock(w->mu);
  if (!w->done || ctx.Cancelled()) return base::CancelToken::Err();
  if (!w->err.empty()) return base::Error(w->err);
  return base::Ok();
}

// Closes the socket at once with no closing handshake, and waits for that without a cancel token.
void Conn::Drop() {
  auto w = std::make_shared<waiter>();
  asio::post(core_->ioc_, [c = core_.get(), w] {
    c->closeSocket();
    w->finish();
  });
  w->wait();
}

}  // namespace net
