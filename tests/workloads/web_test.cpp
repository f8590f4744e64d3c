// web/v1: a slow, plainly written server (std::map, std::string) built from
// the workload's rules is the reference for the worker's responses and chunk
// values; zlib decodes every compressed page.
#include "workloads/web.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/chain.h"
#include "flate/writer.h"
#include "inflate.h"

namespace {

using workloads::webData;
using workloads::webWorker;
using workloads::WebWorkload;

// Reference copies of the worker's tables: the session values, a path-to-index map and the ordered
// path list. WebTables compares them with webData element by element.
struct refTables {
  std::vector<uint64_t> sessions;
  std::map<std::string, int> routes;
  std::vector<std::string> paths;
  int steps = 0;  // counter steps the route build took
};

// Built once on first call. One splitmix64 state feeds both tables in order: first all sessions,
// then the paths, so drawing the paths first would change both.
const refTables& refData() {
  static const refTables t = [] {
    refTables r;
    const auto& words = bench::wordList();
    uint64_t state = 0x77656273727631ULL;
    // 1 << 21 is 2,097,152 entries, which is exactly the range of the 0x1FFFFF mask used in the
    // session lookup.
    for (int i = 0; i < (1 << 21); i++) r.sessions.push_back(bench::splitmix64(state));
    int n = 0;
    // A path equal to an earlier one is skipped, but it still uses up a draw and increments n,
    // which shifts the v1/v2/v3 cycle of the paths that follow.
    while (r.paths.size() < 64) {
      std::string path =
          "/api/v" + std::to_string(n % 3 + 1) + "/" + words[bench::splitmix64(state) % 4096] + "s";
      if (!r.routes.count(path)) {
        r.routes[path] = static_cast<int>(r.paths.size());
        r.paths.push_back(path);
      }
      n++;
    }
    r.steps = n;
    return r;
  }();
  return t;
}

// Replaces each of the five characters with its entity and copies every other character unchanged;
// for example "a & b" becomes "a &amp; b".
std::string escapeHtml(const std::string& s) {
  static const std::map<char, std::string> entities = {
      {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}};
  std::string out;
  for (char c : s) {
    auto it = entities.find(c);
    out += it == entities.end() ? std::string(1, c) : it->second;
  }
  return out;
}

std::string toLower(std::string s) {
  // Casts through unsigned char because std::tolower is undefined for negative char values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct refRequest {
  std::string request;
  std::string page;
  bool acceptsDeflate = false;
  bool compressed = false;
  std::string response;
  // Keeps the three query words so the title check can rebuild the expected escaped title.
  std::vector<std::string> words;  // w5, w6, w7
};

// Steps A to E for request r of the chunk with parameter p; with respond
// false, steps A to C only (the page, without a response).
refRequest referenceServe(uint64_t p, uint64_t r, bool respond = true) {
  const std::string host = "ref.host";
  const refTables& t = refData();
  const auto& words = bench::wordList();
  static const char* langNames[] = {"en", "ja", "de", "fr", "pt", "ko"};
  refRequest out;

  // A: generate.
  uint64_t st = ((r + 1) * 0x9E3779B97F4A7C15ULL) ^ p;
  // z[0] is unused. z[1] to z[9] are drawn in order from a state seeded by (r + 1) times a fixed
  // constant xor p, so every request of a chunk gets its own stream.
  uint64_t z[10];
  for (int i = 1; i <= 9; i++) z[i] = bench::splitmix64(st);
  std::string w5 = words[z[5] % 4096], w6 = words[z[6] % 4096], w7 = words[z[7] % 4096];
  out.words = {w5, w6, w7};
  // Nonzero low two bits, so on average three requests in four ask for deflate.
  out.acceptsDeflate = (z[8] & 3) != 0;
  char hex[32];
  // The session id is z[9] in lower-case hex; step B parses it back with base 16.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(z[9]));
  // z[1] % 64 picks the route, z[2] % 100000 the id segment, z[3] % 20 + 1 the page (1 to 20) and
  // z[4] % 6 the language. The q value keeps raw < and >, which rendering must escape.
  std::string req = "GET " + t.paths[z[1] % 64] + "/" + std::to_string(z[2] % 100000) +
                    "?page=" + std::to_string(z[3] % 20 + 1) + "&lang=" + langNames[z[4] % 6] +
                    "&q=" + w5 + "+" + w6 + "<" + w7 + ">" + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: bench/1.0\r\nAccept: text/html\r\n";
  if (out.acceptsDeflate) req += "Accept-Encoding: gzip, deflate\r\n";
  req += std::string("Cookie: theme=dark; sid=") + hex + "\r\n\r\n";
  out.request = req;

  // B: parse.
  size_t e = req.find("\r\n");
  // The request line ends at the first CRLF. The block after it ends in an empty line, whose empty
  // pieces have no ": " and are dropped by the header loop.
  std::string line = req.substr(0, e), block = req.substr(e + 2);
  std::string method = line.substr(0, line.find(' '));
  std::string rest = line.substr(line.find(' ') + 1);
  std::string target = rest.substr(0, rest.find(' '));
  std::string path = target.substr(0, target.find('?'));
  std::string query =
      target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  std::vector<std::pair<std::string, std::string>> params;
  size_t from = 0;
  // Splits the query on '&', then splits each part at its first '='. A part without '=' gets an
  // empty value, and '+' becomes a space. No percent-decoding is done.
  while (true) {
    size_t amp = query.find('&', from);
    std::string part =
        query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    size_t eq = part.find('=');
    std::string key = part.substr(0, eq),
                value = eq == std::string::npos ? "" : part.substr(eq + 1);
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    params.emplace_back(key, value);
    if (amp == std::string::npos) break;
    from = amp + 1;
  }
  std::map<std::string, std::string> headers;
  while (!block.empty()) {
    size_t le = block.find("\r\n");
    std::string hl = block.substr(0, le);
    block = le == std::string::npos ? "" : block.substr(le + 2);
    size_t colon = hl.find(": ");
    if (colon != std::string::npos) headers[toLower(hl.substr(0, colon))] = hl.substr(colon + 2);
  }
  // A path such as "/api/v2/users/123" splits at its last slash into the route "/api/v2/users" and
  // the id 123.
  size_t slash = path.rfind('/');
  auto it = t.routes.find(path.substr(0, slash));
  int route = it == t.routes.end() ? 0 : it->second;
  // An unknown route gives 404 with route index 0. Generated requests always use a table path and
  // GET, so they get 200.
  int status = it != t.routes.end() && method == "GET" ? 200 : 404;
  uint64_t id = std::stoull(path.substr(slash + 1));
  uint64_t visitorId = 0;
  std::string cookie = headers.count("cookie") ? headers["cookie"] : "";
  if (cookie.find("sid=") != std::string::npos) {
    visitorId = std::stoull(cookie.substr(cookie.find("sid=") + 4), nullptr, 16);
  }
  // Masks the session id to 21 bits, which keeps the index inside the 2^21-entry table.
  uint64_t v = t.sessions[visitorId & 0x1FFFFF];

  // C: render.
  std::string page = "<!doctype html><html><head><title>";
  // The title is the q value with '+' turned into spaces and then escaped, giving "w5
  // w6&lt;w7&gt;".
  for (const auto& [key, value] : params) {
    if (key == "q") page += escapeHtml(value);
  }
  page += "</title></head><body><ul>";
  uint64_t x = v ^ id;
  // v % 40 + 8 yields 8 to 47 items. Each item advances x by three splitmix64 steps: two words and
  // a price.
  for (uint64_t k = 0; k < v % 40 + 8; k++) {
    page += "<li data-id=\"" + std::to_string(route * 100000ULL + id + k) + "\">";
    uint64_t a = bench::splitmix64(x);
    uint64_t b = bench::splitmix64(x);
    // The literal " & " between the two words is escaped to " &amp; ", so each item contributes
    // one separator.
    page += escapeHtml(words[a % 4096] + " & " + words[b % 4096]);
    page += " <b>" + std::to_string(bench::splitmix64(x) % 100000) + " yen</b></li>";
  }
  page += "</ul></body></html>";
  out.page = page;
  if (!respond) return out;

  // D: compress with a writer of its own.
  std::string encoding = headers.count("accept-encoding") ? headers["accept-encoding"] : "";
  // Compresses only when Accept-Encoding contains "deflate" and the page is longer than 1024
  // bytes. A 1024-byte page stays plain; a 1025-byte page is compressed.
  out.compressed = encoding.find("deflate") != std::string::npos && page.size() > 1024;
  std::string payload = page;
  if (out.compressed) {
    std::vector<uint8_t> buf;
    flate::VectorSink sink(&buf);
    // The compressed bytes must equal the worker's byte for byte, because responses are compared
    // exactly. zlib then confirms they decode back to the page.
    auto fw = flate::NewWriter(&sink, 1);
    EXPECT_TRUE(fw.ok());
    (void)(*fw)->Write(std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
    (void)(*fw)->Close();
    payload.assign(buf.begin(), buf.end());
    EXPECT_EQ(wltest::InflateRaw(buf), page);
  }

  // E: respond.
  out.response = "HTTP/1.1 " + std::to_string(status) +
                 "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 std::to_string(payload.size()) +
                 (out.compressed ? "\r\nContent-Encoding: deflate" : "") + "\r\n\r\n" + payload;
  return out;
}

// F: the fold over a whole chunk.
uint64_t referenceChunk(uint64_t p) {
  // Folds all 240 responses in order. Each step xors the response's CRC-32 into h, multiplies,
  // then xors in the response length shifted into the upper 32 bits, so both request order and
  // sizes affect the result.
  uint64_t h = 0xCBF29CE484222325ULL;
  for (uint64_t r = 0; r < 240; r++) {
    std::string resp = referenceServe(p, r).response;
    uint64_t c =
        wltest::Crc32(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    h = ((h ^ c) * 0x100000001B3ULL) ^ (static_cast<uint64_t>(resp.size()) << 32);
  }
  return h;
}

std::string asString(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// The response's body, inflated when the response says it is compressed.
std::string bodyOf(std::span<const uint8_t> resp) {
  std::string s = asString(resp);
  // Splits at the first blank line and requires the head's Content-Length to equal the body's byte
  // count before inflating a deflate body.
  size_t end = s.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  std::string head = s.substr(0, end);
  std::span<const uint8_t> body = resp.subspan(end + 4);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size())), std::string::npos);
  if (head.find("\r\nContent-Encoding: deflate") != std::string::npos)
    return wltest::InflateRaw(body);
  return asString(body);
}

// The worker's tables must equal the reference tables exactly. They must hold 64 distinct paths
// with a fixed first entry, map each path to its own index, and come from one shared object
// returned by every call.
TEST(WebTables, RoutesAndSessions) {
  const auto& t = webData();
  const auto& ref = refData();
  ASSERT_EQ(t.paths.size(), 64u);
  EXPECT_EQ(t.paths[0], "/api/v1/rps");
  EXPECT_EQ(std::set<std::string>(t.paths.begin(), t.paths.end()).size(), 64u);
  // 65 attempts for 64 paths means exactly one draw repeated an earlier path.
  EXPECT_EQ(ref.steps, 65) << "one generated path repeats an earlier one";
  EXPECT_EQ(t.paths, ref.paths);
  ASSERT_EQ(t.routes.size(), 64u);
  for (int i = 0; i < 64; i++) {
    auto it = t.routes.find(t.paths[i]);
    ASSERT_NE(it, t.routes.end());
    EXPECT_EQ(it->second, i);
  }
  EXPECT_EQ(t.sessions, ref.sessions);
  EXPECT_EQ(&webData(), &t);
}

TEST(WebWorker, ResponsesMatchReference) {
  webWorker w;
  int compressed = 0, plain = 0;
  // Covers four parameters, including 0 and all ones, with 240 requests each. The response must
  // match byte for byte, and its body must decode to the page.
  for (uint64_t p : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0FCEEE89BE44EA19ULL}) {
    for (uint32_t r = 0; r < 240; r++) {
      refRequest ref = referenceServe(p, r);
      std::span<const uint8_t> got = w.Serve(p, r);
      ASSERT_EQ(asString(got), ref.response) << "p=" << p << " r=" << r;
      EXPECT_EQ(bodyOf(got), ref.page);
      (ref.compressed ? compressed : plain)++;
    }
  }
  // Both kinds of answer were compared.
  EXPECT_GT(compressed, 100);
  // Each branch must be hit more than 100 times, so neither the compressed nor the plain path goes
  // untested.
  EXPECT_GT(plain, 100);
}

TEST(WebWorker, ChunkValueMatchesReferenceFold) {
  webWorker w;
  for (uint64_t p : {0ULL, 7ULL, 0x8000000000000000ULL}) {
    // The chunk value must equal the reference fold over all 240 responses of the chunk.
    EXPECT_EQ(w.Compute(p), referenceChunk(p)) << p;
  }
}

// Finds the first request (p, r), p counting from 0, that satisfies pred.
template <class Pred>
std::pair<uint64_t, uint32_t> findRequest(Pred pred) {
  // Scans chunk parameters 0 to 399 with respond false, so only steps A to C run and nothing is
  // compressed. If no request matches, the test is failed and (0, 0) is returned.
  for (uint64_t p = 0; p < 400; p++) {
    for (uint32_t r = 0; r < 240; r++) {
      if (pred(referenceServe(p, r, false))) return {p, r};
    }
  }
  ADD_FAILURE() << "no such request among the first 400 chunks";
  return {0, 0};
}

// Finds deflate-accepting requests whose pages are exactly 1024 and 1025 bytes, one on each side
// of the size limit.
TEST(WebWorker, CompressesOnlyPagesAbove1024Bytes) {
  struct Case {
    size_t pageBytes;
    bool compressed;
  } cases[] = {{1024, false}, {1025, true}};
  webWorker w;
  for (const auto& c : cases) {
    auto [p, r] = findRequest(
        [&](const refRequest& q) { return q.acceptsDeflate && q.page.size() == c.pageBytes; });
    std::string resp = asString(w.Serve(p, r));
    EXPECT_EQ(resp.find("Content-Encoding: deflate") != std::string::npos, c.compressed)
        << c.pageBytes;
    // Serving the same (p, r) a second time must give the same body size and exactly the reference
    // response.
    auto got = w.Serve(p, r);
    EXPECT_EQ(bodyOf(got).size(), c.pageBytes);
    EXPECT_EQ(asString(got), referenceServe(p, r).response);
  }
}

// A plain response carries no Content-Encoding header at all, and its body is the raw page even
// when the page is over 2000 bytes.
TEST(WebWorker, NoAcceptEncodingMeansNoCompression) {
  auto [p, r] =
      findRequest([](const refRequest& q) { return !q.acceptsDeflate && q.page.size() > 2000; });
  webWorker w;
  std::string resp = asString(w.Serve(p, r));
  EXPECT_EQ(resp.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), referenceServe(p, r).page);
}

// Checks the first 12 requests of chunk 99: the escaped title, an item count of 8 to 47, one "
// &amp; " per item, and no unescaped " & " anywhere.
TEST(WebWorker, EscapesTitleAndItemSeparators) {
  webWorker w;
  for (uint32_t r = 0; r < 12; r++) {
    refRequest ref = referenceServe(99, r);
    std::string page = bodyOf(w.Serve(99, r));
    const auto& ws = ref.words;
    EXPECT_NE(page.find("<title>" + ws[0] + " " + ws[1] + "&lt;" + ws[2] + "&gt;</title>"),
              std::string::npos)
        << page.substr(0, 120);
    size_t items = 0, separators = 0;
    for (size_t at = page.find("<li "); at != std::string::npos; at = page.find("<li ", at + 1))
      items++;
    for (size_t at = page.find(" &amp; "); at != std::string::npos;
         at = page.find(" &amp; ", at + 1)) {
      separators++;
    }
    EXPECT_GE(items, 8u);
    EXPECT_LE(items, 47u);
    EXPECT_EQ(separators, items);
    EXPECT_EQ(page.find(" & "), std::string::npos);
  }
}

// The host appears only in the request, so the default host, another host and a 700-character host
// must all give the same chunk value.
TEST(WebWorker, HostNameNeverReachesTheValue) {
  webWorker standard;
  webWorker other("other.example.net");
  webWorker longName(std::string(700, 'h'));  // pushes the request past 512 bytes
  for (uint64_t p : {3ULL, 0xABCDEFULL}) {
    uint64_t v = standard.Compute(p);
    EXPECT_EQ(other.Compute(p), v);
    EXPECT_EQ(longName.Compute(p), v);
  }
}

// A chunk value must depend only on its parameter, not on earlier calls to the same worker or on
// the order in which another worker runs.
TEST(WebWorker, SameParameterSameValueWhateverCameBefore) {
  const WebWorkload wl;
  auto fresh = wl.NewWorker();
  auto used = wl.NewWorker();
  (void)used->Compute(5);
  (void)used->Compute(0x77);
  EXPECT_EQ(used->Compute(3), fresh->Compute(3));

  // Two threads computing the same parameters in different orders agree.
  std::vector<uint64_t> params = {11, 12, 13, 14};
  std::vector<uint64_t> a(4), b(4);
  std::thread t1([&] {
    auto w = wl.NewWorker();
    for (size_t i = 0; i < 4; i++) a[i] = w->Compute(params[i]);
  });
  std::thread t2([&] {
    auto w = wl.NewWorker();
    // i-- > 0 visits 3, 2, 1, 0, the reverse of the first thread's order.
    for (size_t i = 4; i-- > 0;) b[i] = w->Compute(params[i]);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
}

// Checks the name, that chunk parameters equal the plain ones, that the workload is a Preparer but
// not Unavailable, and the six-entry language table from "en" to "ko".
TEST(WebWorkload, Contract) {
  const WebWorkload wl;
  EXPECT_EQ(wl.Name(), "web/v1");
  bench::Hash seed = bench::RunSeed("web/v1", 1, 0);
  for (uint64_t i : {0ULL, 5ULL})
    EXPECT_EQ(wl.ChunkParam(seed, i), bench::PlainChunkParam(seed, i));
  const bench::Workload& base = wl;
  const auto* prep = dynamic_cast<const bench::Preparer*>(&base);
  ASSERT_NE(prep, nullptr);
  // Prepare is called twice to show that a repeated call is accepted.
  prep->Prepare();
  prep->Prepare();
  EXPECT_EQ(dynamic_cast<const bench::Unavailable*>(&base), nullptr);
  EXPECT_EQ(workloads::langs.size(), 6u);
  EXPECT_EQ(workloads::langs[0], "en");
  EXPECT_EQ(workloads::langs[5], "ko");
}

}  // namespace
