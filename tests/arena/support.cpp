// Helpers of the arena suite; see support.h.
#include "support.h"

#include "bench/run.h"
#include "match/catalogue.h"
#include "proto/codec.h"

namespace arenatest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Returns the first line that starts with prefix, or "" when none does. The tests use "" to mean
// absent.
std::string Lines::Find(const std::string& prefix) const {
  for (const auto& l : Get())
    if (l.rfind(prefix, 0) == 0) return l;
  return "";
}

// Joins all lines with newlines so they can be attached to failure messages.
std::string Lines::All() const {
  std::string out;
  for (const auto& l : Get()) out += l + "\n";
  return out;
}

// The server is forced onto loopback with an ephemeral port. Listen runs before the thread starts,
// so Port() is known when the constructor returns, and a failure throws.
ArenaThread::ArenaThread(arena::Config cfg) {
  cfg.Address = "127.0.0.1";
  cfg.Port = 0;
  cfg.Logf = Log.Logf();
  server_ = std::make_unique<arena::Server>(std::move(cfg));
  auto port = server_->Listen();
  if (!port.ok()) throw std::runtime_error(port.error().message());
  port_ = *port;
  thread_ = std::thread([this] {
    server_->Run();
    // ended_ is set under the mutex and signalled, so WaitEnded can see that Run returned.
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  });
}

ArenaThread::~ArenaThread() {
  // Stop must make Run return, or the join would block.
  server_->Stop();
  thread_.join();
}

// Returns true only if Run returned within the timeout.
bool ArenaThread::WaitEnded(milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return ended_; });
}

Raw::Raw() : ws_(ioc_) {}
Raw::~Raw() { Drop(); }

// run starts a single asynchronous operation and drives the io_context until its handler reports.
// restart is needed because a previous run leaves the context stopped.
base::Result<void> Raw::run(
    std::function<void(std::function<void(boost::system::error_code)>)> start,
    milliseconds timeout) {
  bool done = false;
  boost::system::error_code ec;
  start([&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  ioc_.restart();
  ioc_.run_for(timeout);
  // On timeout the socket operations are cancelled and the context is run to completion. The
  // handler, which captures done and ec by reference, then fires before those locals leave scope.
  if (!done) {
    boost::system::error_code ignore;
    beast::get_lowest_layer(ws_).socket().cancel(ignore);
    ioc_.restart();
    ioc_.run();
    return base::Error("timed out");
  }
  if (ec) return base::Error(ec.message());
  return base::Ok();
}

// A TCP connect and then the WebSocket handshake each get 5 s. The Host header is the literal
// loopback address with the port.
base::Result<void> Raw::Connect(uint16_t port, const std::string& path) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto r = run(
      [&](auto done) {
        beast::get_lowest_layer(ws_).async_connect(ep, [done](auto ec) { done(ec); });
      },
      milliseconds(5000));
  if (!r.ok()) return r;
  return run(
      [&](auto done) {
        ws_.async_handshake("127.0.0.1:" + std::to_string(port), path,
                            [done](auto ec) { done(ec); });
      },
      milliseconds(5000));
}

base::Result<std::string> Raw::Read(milliseconds timeout) {
  beast::flat_buffer buf;
  // A fresh buffer per call means each Read returns exactly one message.
  auto r =
      run([&](auto done) { ws_.async_read(buf, [done](auto ec, size_t) { done(ec); }); }, timeout);
  if (!r.ok()) return r.error();
  return beast::buffers_to_string(buf.data());
}

base::Result<proto::Msg> Raw::ReadMsg(milliseconds timeout) {
  auto t = Read(timeout);
  if (!t.ok()) return t.error();
  return proto::Decode(*t);
}

// Messages of other types are discarded until one of the wanted type arrives. A read or decode
// failure returns at once, and the remaining time is recomputed on each pass.
base::Result<proto::Msg> Raw::ReadType(const std::string& type, milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error("no " + type + " in time");
    auto m = ReadMsg(left);
    if (!m.ok() || m->Type == type) return m;
  }
}

base::Result<void> Raw::Write(const std::string& text) {
  // Outgoing frames are marked as text before each write.
  ws_.text(true);
  return run(
      [&](auto done) {
        ws_.async_write(asio::buffer(text), [done](auto ec, size_t) { done(ec); });
      },
      milliseconds(15000));
}

base::Result<void> Raw::Send(const proto::Msg& m) {
  auto t = proto::Encode(m);
  if (!t.ok()) return t.error();
  return Write(*t);
}

// The hello carries protocol version 8, a fixed machine description and the catalogue's bench
// version.
base::Result<void> Raw::SendHello(const std::string& name, int64_t threads) {
  proto::Msg m;
  m.Type = "hello";
  m.Hello = proto::Hello{};
  m.Hello->Version = 8;
  m.Hello->Name = name;
  m.Hello->OS = "linux";
  m.Hello->Arch = "amd64";
  m.Hello->NumCPU = 2;
  m.Hello->Sockets = 1;
  m.Hello->CPU = "test";
  m.Hello->Threads = threads;
  m.Hello->Bench = match::BenchVersion();
  return Send(m);
}

// Messages are read and discarded until a read fails or the deadline passes. The close code then
// comes from the last close frame received, and stays 0 if none arrived.
uint16_t Raw::WaitClosed(milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto r = Read(std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()));
    if (!r.ok()) break;
  }
  return static_cast<uint16_t>(ws_.reason().code);
}

// Closes the TCP socket without a close handshake, ignoring errors; the destructor uses it too.
void Raw::Drop() {
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

// The close handshake gets 3 s and its result is ignored. The socket is closed either way.
void Raw::Close() {
  (void)run(
      [&](auto done) {
        ws_.async_close(websocket::close_code::normal, [done](auto ec) { done(ec); });
      },
      milliseconds(3000));
  Drop();
}

// Computes every run the start asks for, with the start's seed and the run index. It uses one
// thread unless the event mode is "multi". An unknown workload yields a result with no runs.
proto::Result Honest(const proto::Start& st, int64_t threads) {
  base::CancelToken ctx;
  proto::Result res;
  res.Event = st.Event.Name;
  auto w = match::Workload(st.Event.Name);
  if (!w.ok()) return res;
  for (int64_t i = 0; i < st.Runs; i++) {
    bench::Options o;
    o.Seed = st.Seed;
    o.Run = i;
    o.Threads = st.Event.Mode == "multi" ? threads : 1;
    o.Duration = st.Duration;
    res.Runs.push_back(bench::Run(ctx, **w, o));
  }
  return res;
}

// PlayHonest records its seat from match, answers each start with done and then result, and stops
// at verdict or error. Other message types are ignored. bend, when given, alters the result before
// it is sent.
base::Result<Played> PlayHonest(Raw& r, const std::function<void(proto::Result&)>& bend) {
  Played p;
  for (;;) {
    auto m = r.ReadMsg();
    if (!m.ok()) return m.error();
    if (m->Type == "match" && m->Match) {
      p.Match = *m->Match;
      p.You = m->Match->You;
    } else if (m->Type == "start" && m->Start) {
      proto::Result res = Honest(*m->Start, 1);
      if (bend) bend(res);
      proto::Msg done;
      done.Type = "done";
      done.Event = res.Event;
      if (auto w = r.Send(done); !w.ok()) return w.error();
      proto::Msg out;
      out.Type = "result";
      out.Result = std::move(res);
      if (auto w = r.Send(out); !w.ok()) return w.error();
    } else if (m->Type == "verdict" && m->Verdict) {
      p.Verdict = *m->Verdict;
      return p;
    } else if (m->Type == "error") {
      p.Error = m->Error;
      return p;
    }
  }
}

// The config is copied into the thread. OnVerdict stores the seat and verdict under the mutex,
// since it runs on the agent's thread.
AgentThread::AgentThread(const std::string& url, const std::string& name, int64_t threads) {
  agent::Config cfg;
  cfg.URL = url;
  cfg.Name = name;
  cfg.Threads = threads;
  cfg.Logf = Log.Logf();
  cfg.OnVerdict = [this](int64_t you, const proto::Verdict& v) {
    std::lock_guard<std::mutex> l(mu_);
    verdict_ = std::make_pair(you, v);
  };
  thread_ = std::thread([this, cfg] {
    auto r = agent::Run(ctx_, cfg);
    std::lock_guard<std::mutex> l(mu_);
    result_ = std::move(r);
    done_ = true;
    cv_.notify_all();
  });
}

AgentThread::~AgentThread() {
  // Cancelling first ends an agent that is still running, so the join cannot hang.
  ctx_.Cancel();
  thread_.join();
}

// On timeout the agent is cancelled and waited for before the error is returned. result_ is read
// only once the thread has finished writing it.
base::Result<void> AgentThread::Wait(milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, timeout, [this] { return done_; })) {
    ctx_.Cancel();
    cv_.wait(l, [this] { return done_; });
    return base::Error("the agent did not finish in time");
  }
  return result_;
}

std::optional<std::pair<int64_t, proto::Verdict>> AgentThread::Verdict() const {
  // The optional is copied under the lock, so the caller holds a stable value.
  std::lock_guard<std::mutex> l(mu_);
  return verdict_;
}

}  // namespace arenatest
