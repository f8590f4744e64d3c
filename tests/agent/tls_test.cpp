// The WebSocket client's addresses and TLS: certificates are checked against
// the trusted roots and the server's name; an unverifiable server is refused.
#include <gtest/gtest.h>

#include <thread>

#include "agent/harness.h"
#include "net/websocket.h"
#include "support/wsserver.h"

namespace {

using testsupport::Server;

// Each case parses one URL, and for a refused URL only ok() is compared. In the accepted cases, ws
// and http give plain connections on port 80 and wss and https give TLS on port 443. The scheme
// matches in any case while the host keeps its case, and the fragment is dropped from Target. IPv6
// brackets are stripped from Host but kept in HostHeader, which carries a port only when the URL
// writes one.
TEST(Address, Schemes) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
  };
  const Case cases[] = {
      {"ws://example.com/agent", true, false, "example.com", "80", "example.com", "/agent"},
      {"http://example.com:8080", true, false, "example.com", "8080", "example.com:8080", "/"},
      {"wss://example.com/agent?x=1#frag", true, true, "example.com", "443", "example.com",
       "/agent?x=1"},
      {"HTTPS://Example.com:9443/a", true, true, "Example.com", "9443", "Example.com:9443", "/a"},
      {"ws://[::1]:9000/x", true, false, "::1", "9000", "[::1]:9000", "/x"},
      {"ftp://example.com/", false, false, "", "", "", ""},
      {"example.com:80", false, false, "", "", "", ""},
      {"ws:///nohost", false, false, "", "", "", ""},
      {"not a url", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = net::ParseAddress(c.url);
    // The ternary calls error() only on a failed result, so a success prints nothing extra.
    ASSERT_EQ(a.ok(), c.ok) << (a.ok() ? "" : a.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(a->TLS, c.tls);
    EXPECT_EQ(a->Host, c.host);
    EXPECT_EQ(a->Port, c.port);
    EXPECT_EQ(a->HostHeader, c.hostHeader);
    EXPECT_EQ(a->Target, c.target);
  }
}

// The self-signed certificate is never given to the session as a root, so verification fails for
// both TLS schemes before the server counts any accepted connection.
TEST(TLS, AgentRefusesASelfSignedServer) {
  auto cert = testsupport::SelfSigned({"localhost"}, {"127.0.0.1"});
  Server srv(Server::Options{true, cert.CertPEM, cert.KeyPEM});
  for (const char* scheme : {"wss", "https"}) {
    SCOPED_TRACE(scheme);
    agenttest::Session s;
    s.Start(srv.URL(scheme));
    ASSERT_TRUE(s.Wait());
    // rfind with position 0 returns 0 only when the error text begins with the prefix.
    EXPECT_EQ(s.Err().rfind("接続できない: ", 0), 0u) << s.Err();
    EXPECT_NE(s.Err().find("certificate verify failed"), std::string::npos) << s.Err();
  }
  EXPECT_EQ(srv.Accepted(), 0);
}

TEST(TLS, TrustedRootConnectsAndNameIsChecked) {
  auto cert = testsupport::SelfSigned({"localhost"}, {"127.0.0.1"});
  Server srv(Server::Options{true, cert.CertPEM, cert.KeyPEM});
  base::CancelToken ctx;
  // The server's own certificate is passed as a trusted root, so this self-signed server verifies
  // for the dials below.
  net::DialOptions trust{cert.CertPEM};
  for (std::string url : {srv.URL(), "wss://localhost:" + std::to_string(srv.Port()) + "/"}) {
    SCOPED_TRACE(url);
    auto c = net::Conn::Dial(ctx, url, trust);
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto p = srv.Accept();
    ASSERT_TRUE(p);
    // A name is sent as SNI, an address is not.
    EXPECT_EQ(p->ServerName(), url.find("localhost") != std::string::npos ? "localhost" : "");
    // One message each way and a close with status 1000 show that the TLS stream carries frames in
    // both directions and that the close code reaches the server.
    ASSERT_TRUE((*c)->Write(ctx, "{\"type\":\"hello\"}\n").ok());
    auto got = p->Read();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "{\"type\":\"hello\"}\n");
    ASSERT_TRUE(p->Send("pong").ok());
    auto back = (*c)->Read(ctx);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, "pong");
    ASSERT_TRUE((*c)->Close(ctx, 1000, "").ok());
    EXPECT_EQ(p->WaitClosed().Code, 1000);
  }

  // The same trusted certificate for another name is refused.
  auto other = testsupport::SelfSigned({"other.example"}, {});
  Server wrong(Server::Options{true, other.CertPEM, other.KeyPEM});
  // The certificate is trusted but issued only for other.example, so the dial fails in the
  // handshake on the name check rather than on the chain.
  auto c = net::Conn::Dial(ctx, wrong.URL(), net::DialOptions{other.CertPEM});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("TLS handshake"), std::string::npos) << c.error().message();
}

// The server never sends anything, so the Read can end only through the cancel issued after 100
// ms. The 600 ms bound leaves slack for scheduling.
TEST(Conn, CancelEndsABlockedReadPromptly) {
  Server srv;
  base::CancelToken ctx;
  auto c = net::Conn::Dial(ctx, srv.URL());
  ASSERT_TRUE(c.ok());
  auto p = srv.Accept();
  ASSERT_TRUE(p);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*c)->Read(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // The thread is joined before any ASSERT can return early, since destroying a joinable
  // std::thread calls std::terminate.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(took, std::chrono::milliseconds(600));
  // Later calls fail at once.
  EXPECT_FALSE((*c)->Write(ctx, "x").ok());
  EXPECT_FALSE((*c)->Read(ctx).ok());
}

// Two threads each write 200 messages of 1000 to 1199 bytes made of their own tag byte. Each
// message the server reads must hold a single tag, which rules out interleaving, and each writer's
// lengths must rise by one. For example, the third 'a' message read must be 1002 bytes.
TEST(Conn, ConcurrentWritersEachSendWholeMessages) {
  Server srv;
  base::CancelToken ctx;
  auto c = net::Conn::Dial(ctx, srv.URL());
  ASSERT_TRUE(c.ok());
  auto p = srv.Accept();
  ASSERT_TRUE(p);
  constexpr int kEach = 200;
  auto writer = [&](char tag) {
    // An ASSERT failing inside the lambda returns only from the lambda and ends that writer's
    // loop.
    for (int i = 0; i < kEach; i++) ASSERT_TRUE((*c)->Write(ctx, std::string(1000 + i, tag)).ok());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  int na = 0, nb = 0;
  for (int i = 0; i < 2 * kEach; i++) {
    auto m = p->Read();
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(m->empty());
    char tag = (*m)[0];
    EXPECT_EQ(m->find_first_not_of(tag), std::string::npos);
    int& n = tag == 'a' ? na : nb;
    EXPECT_EQ(m->size(), static_cast<size_t>(1000 + n)) << "messages of one writer stay in order";
    n++;
  }
  EXPECT_EQ(na, kEach);
  EXPECT_EQ(nb, kEach);
}

}  // namespace
