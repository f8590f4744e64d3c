// web/v1: request generation, a small HTTP request parser, routing, HTML
// rendering with escaping, level-1 compression and the response fold.
#include "workloads/web.h"

#include <zlib.h>

#include <array>
#include <charconv>

#include "base/check.h"
#include "bench/chain.h"

namespace workloads {
namespace {

constexpr uint32_t kRequests = 240;
constexpr size_t kCompressAbove = 1024;

// Twenty bytes hold the largest uint64 in decimal (18446744073709551615 has 20 digits), so every
// value fits.
void appendDec(std::string& s, uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

// Sixteen bytes hold any uint64 in lower-case hex, with no prefix or leading zeros; for example,
// 255 appends "ff".
void appendHex(std::string& s, uint64_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  s.append(buf, r.ptr);
}

// Inserts the view's bytes as they are and adds no terminator.
void appendBytes(std::vector<uint8_t>& dst, std::string_view s) {
  dst.insert(dst.end(), s.begin(), s.end());
}

// The decimal form goes straight into the response bytes; it is used for the status code and the
// Content-Length.
void appendDecBytes(std::vector<uint8_t>& dst, uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  dst.insert(dst.end(), buf, r.ptr);
}

// The entity for each byte that HTML escaping replaces; null for the rest.
constexpr std::array<const char*, 256> kEntities = [] {
  // The braces set all 256 entries to null, so only the five bytes set below are escaped.
  std::array<const char*, 256> t{};
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  return t;
}();

// Appends text with the five HTML-special bytes replaced; plain runs are
// copied whole, since most text has nothing to escape.
void appendEscaped(std::string& s, std::string_view text) {
  // run is where the plain stretch that has not yet been copied begins.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char* e = kEntities[static_cast<uint8_t>(text[i])];
    if (e == nullptr) continue;
    // Copies the plain bytes before the special one; for example, "a<b" appends "a", then "&lt;",
    // and then the tail appends "b".
    s.append(text.data() + run, i - run);
    s.append(e);
    run = i + 1;
  }
  // Appends the tail after the last special byte, or the whole text when nothing needed escaping.
  s.append(text.data() + run, text.size() - run);
}

// Cuts s at the first sep: what comes before, and what follows (empty when
// sep does not occur).
std::pair<std::string_view, std::string_view> cut(std::string_view s, std::string_view sep) {
  // For example, cut("k=v", "=") gives {"k", "v"} and cut("k", "=") gives {"k", ""}; both views
  // point into s, so s must outlive them.
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + sep.size())};
}

}  // namespace

const webTables& webData() {
  static const webTables t = [] {
    webTables w;
    const auto& words = bench::wordList();
    uint64_t state = 0x77656273727631ULL;  // "websrv1"
    // Each session value is the next draw from the one fixed state, so the order of the draws
    // fixes the tables.
    w.sessions.resize(size_t{1} << 21);
    for (auto& s : w.sessions) s = bench::splitmix64(state);
    // A path that repeats an earlier one still costs its draw and its step
    // of the version cycle.
    for (uint64_t n = 0; w.paths.size() < 64; n++) {
      // The version cycles v1, v2, v3 with n; for example, n = 4 gives "/api/v2/" plus a word and
      // "s". The loop ends at 64 distinct paths, and each path's route value is its index in
      // paths.
      std::string path =
          "/api/v" + std::to_string(n % 3 + 1) + "/" + words[bench::splitmix64(state) % 4096] + "s";
      if (w.routes.find(path) == w.routes.end()) {
        w.routes.emplace(path, static_cast<int>(w.paths.size()));
        w.paths.push_back(std::move(path));
      }
    }
    return w;
  }();
  return t;
}

uint64_t WebWorkload::ChunkParam(const bench::Hash& seed, uint64_t idx) const {
  return bench::PlainChunkParam(seed, idx);
}

std::unique_ptr<bench::Worker> WebWorkload::NewWorker() const {
  return std::make_unique<webWorker>();
}

// Calls both builders so that later calls find them already built; the results are discarded.
void WebWorkload::Prepare() const {
  (void)bench::wordList();
  (void)webData();
}

// sink_ is bound to out_, so compressed bytes end up in out_; QCHECK stops the process if the
// writer cannot be made.
webWorker::webWorker(std::string_view host) : sink_(&out_), host_(host) {
  auto w = flate::NewWriter(&sink_, 1);
  QCHECK(w.ok(), "web: level-1 writer refused");
  fw_ = std::move(w.value());
  req_.reserve(512);
  page_.reserve(2048);
  out_.reserve(2048);
  resp_.reserve(2048 + 160);
  params_.reserve(8);
}

void webWorker::genRequest(uint64_t p, uint32_t r) {
  const webTables& t = webData();
  const auto& words = bench::wordList();
  // Each request has its own stream derived from p; the + 1 keeps r = 0 from leaving st equal to
  // p. Changing the order of the draws below changes every later field and so the chunk's value.
  uint64_t st = ((uint64_t{r} + 1) * 0x9E3779B97F4A7C15ULL) ^ p;
  const std::string& route = t.paths[bench::splitmix64(st) % 64];
  uint64_t item = bench::splitmix64(st) % 100000;
  uint64_t page = bench::splitmix64(st) % 20 + 1;
  std::string_view lang = langs[bench::splitmix64(st) % 6];
  const std::string& w5 = words[bench::splitmix64(st) % 4096];
  const std::string& w6 = words[bench::splitmix64(st) % 4096];
  const std::string& w7 = words[bench::splitmix64(st) % 4096];
  // The request asks for deflate in three of four cases, whenever the low two bits are not both
  // zero.
  bool deflate = (bench::splitmix64(st) & 3) != 0;
  uint64_t visitor = bench::splitmix64(st);

  req_.clear();
  req_ += "GET ";
  req_ += route;
  req_ += '/';
  appendDec(req_, item);
  req_ += "?page=";
  appendDec(req_, page);
  req_ += "&lang=";
  req_ += lang;
  req_ += "&q=";
  req_ += w5;
  req_ += '+';
  req_ += w6;
  // The '<' and '>' around w7 reach the page title through q, so escaping always has work to do.
  req_ += '<';
  req_ += w7;
  req_ += '>';
  req_ += " HTTP/1.1\r\nHost: ";
  req_ += host_;
  req_ += "\r\nUser-Agent: bench/1.0\r\nAccept: text/html\r\n";
  if (deflate) req_ += "Accept-Encoding: gzip, deflate\r\n";
  req_ += "Cookie: theme=dark; sid=";
  // Serve reads the sid back with base 16.
  appendHex(req_, visitor);
  req_ += "\r\n\r\n";
}

void webWorker::parseRequest() {
  // line is the request line; block holds the header lines, up to the blank line that ends them.
  auto [line, block] = cut(req_, "\r\n");
  auto [method, rest] = cut(line, " ");
  std::string_view target = cut(rest, " ").first;  // the protocol version is not used
  auto [path, query] = cut(target, "?");
  method_ = method;
  path_ = path;

  nParams_ = 0;
  // An empty query still yields one parameter with an empty key and value. Slots past nParams_ are
  // kept for reuse, and each key views req_, which stays valid until the next genRequest. For
  // example, "page=3&q=a+b" gives (page, "3") and (q, "a b").
  for (std::string_view q = query;;) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto [key, value] = cut(part, "=");
    if (nParams_ == params_.size()) params_.emplace_back();
    param& pr = params_[nParams_++];
    pr.key = key;
    pr.value.assign(value);
    for (char& c : pr.value) {
      if (c == '+') c = ' ';
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }

  headers_.Clear();
  // The final blank line, and any line without ": ", is skipped.
  while (!block.empty()) {
    auto [hline, remaining] = cut(block, "\r\n");
    block = remaining;
    size_t colon = hline.find(": ");
    if (colon == std::string_view::npos) continue;
    headers_.Set(hline.substr(0, colon), hline.substr(colon + 2));
  }
}

void webWorker::renderPage(int route, uint64_t id, uint64_t visitor) {
  const auto& words = bench::wordList();
  page_.clear();
  page_ += "<!doctype html><html><head><title>";
  // Every q parameter is appended, in query order.
  for (size_t i = 0; i < nParams_; i++) {
    if (params_[i].key == "q") appendEscaped(page_, params_[i].value);
  }
  page_ += "</title></head><body><ul>";
  uint64_t x = visitor ^ id;
  // A page has 8 to 47 items.
  uint64_t count = visitor % 40 + 8;
  uint64_t base = static_cast<uint64_t>(route) * 100000;
  for (uint64_t k = 0; k < count; k++) {
    page_ += "<li data-id=\"";
    appendDec(page_, base + id + k);
    page_ += "\">";
    // The words come from x, seeded by visitor ^ id, so the same visitor and id always render the
    // same list.
    const std::string& first = words[bench::splitmix64(x) % 4096];
    const std::string& second = words[bench::splitmix64(x) % 4096];
    // The escaped text of first + " & " + second; the separator's escaped
    // form is fixed.
    appendEscaped(page_, first);
    page_ += " &amp; ";
    appendEscaped(page_, second);
    page_ += " <b>";
    appendDec(page_, bench::splitmix64(x) % 100000);
    page_ += " yen</b></li>";
  }
  page_ += "</ul></body></html>";
}

std::span<const uint8_t> webWorker::Serve(uint64_t p, uint32_t r) {
  const webTables& t = webData();
  genRequest(p, r);
  parseRequest();

  // Route by the path up to its last '/'; what follows is the item id.
  size_t slash = path_.rfind('/');
  // For example, "/api/v1/users/42" gives the prefix "/api/v1/users" and idText "42". An unknown
  // prefix renders with route 0 and status 404.
  std::string_view prefix =
      slash == std::string_view::npos ? std::string_view{} : path_.substr(0, slash);
  std::string_view idText = slash == std::string_view::npos ? path_ : path_.substr(slash + 1);
  auto it = t.routes.find(prefix);
  int route = it == t.routes.end() ? 0 : it->second;
  int status = it != t.routes.end() && method_ == "GET" ? 200 : 404;
  uint64_t id = 0;
  // id stays 0 when idText does not begin with a digit.
  std::from_chars(idText.data(), idText.data() + idText.size(), id);

  uint64_t visitorId = 0;
  std::string_view cookie = headers_.Get("cookie");
  // Parsing stops at the first byte that is not hex; without a cookie or an sid, visitorId stays
  // 0.
  if (size_t at = cookie.find("sid="); at != std::string_view::npos) {
    std::string_view hex = cookie.substr(at + 4);
    std::from_chars(hex.data(), hex.data() + hex.size(), visitorId, 16);
  }
  // The mask keeps the index below 2^21, the size of sessions.
  uint64_t visitor = t.sessions[visitorId & 0x1FFFFF];

  renderPage(route, id, visitor);

  // Get returns an empty view for a missing header, so then the find fails and the page goes out
  // uncompressed.
  bool compressed = headers_.Get("accept-encoding").find("deflate") != std::string_view::npos &&
                    page_.size() > kCompressAbove;
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(page_.data()), page_.size());
  if (compressed) {
    out_.clear();
    // out_ is cleared and the writer is reset so that out_ holds only this page's stream.
    fw_->Reset(&sink_);
    // An in-memory sink cannot fail, so the writer's results carry nothing.
    (void)fw_->Write(payload);
    (void)fw_->Close();
    // payload now views out_, which the next compressed Serve overwrites.
    payload = out_;
  }

  resp_.clear();
  // The 160 bytes are headroom for the status and header lines.
  resp_.reserve(payload.size() + 160);
  appendBytes(resp_, "HTTP/1.1 ");
  appendDecBytes(resp_, static_cast<uint64_t>(status));
  appendBytes(resp_, "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ");
  appendDecBytes(resp_, payload.size());
  if (compressed) appendBytes(resp_, "\r\nContent-Encoding: deflate");
  appendBytes(resp_, "\r\n\r\n");
  resp_.insert(resp_.end(), payload.begin(), payload.end());
  // The span views resp_, which the next Serve overwrites.
  return resp_;
}

uint64_t webWorker::Compute(uint64_t p) {
  uint64_t h = 0xCBF29CE484222325ULL;
  // The requests are served in a fixed order and the fold depends on that order, so reordering
  // them changes the value.
  for (uint32_t r = 0; r < kRequests; r++) {
    std::span<const uint8_t> resp = Serve(p, r);
    // The CRC covers the whole response, headers included; the length is folded into the high 32
    // bits.
    uint64_t c = crc32_z(0, resp.data(), resp.size());
    uint64_t l = resp.size();
    h = ((h ^ c) * 0x100000001B3ULL) ^ (l << 32);
  }
  return h;
}

}  // namespace workloads
