// The wire codec: a hand-written writer (key order, omit rules, exact
// integers, shortest numbers in the protocol's notation) and a reader on
// Boost.JSON's parser with our own key matching and strict number kinds.
// The session driver, the host state file and the test server use it.
#include "proto/codec.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "base/text.h"

namespace proto {

namespace json = boost::json;

namespace {

// ---------------------------------------------------------------- UTF-8

// s with every byte that does not start a well-formed sequence replaced by
// U+FFFD, so no malformed text from the peer reaches logs or padding.
std::string sanitizeUtf8(std::string_view s) {
  // Reserving the input size is only a lower bound, because each bad byte becomes the three-byte
  // UTF-8 form of U+FFFD.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Utf8SeqLen gives the length of the well-formed sequence that starts at i, or 0 when none
    // starts there.
    const size_t n = base::Utf8SeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next byte gets its own chance to start a sequence. Two
      // stray continuation bytes in a row become two replacement characters.
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

// ---------------------------------------------------------------- writer

// Appends one JSON document. A number that cannot be written is recorded in
// err_ and the caller refuses the whole message.
class Writer {
 public:
  // The document built so far. The put functions append brackets and braces to it directly and use
  // key, sep and the value writers for the rest.
  std::string out_;
  // Holds the first error only; later failures leave it as it is. Encode and EncodeHostState
  // refuse the whole output when it is set.
  std::string err_;

  void key(std::string_view k) {
    sep();
    out_ += '"';
    out_ += k;  // keys are fixed ASCII names
    out_ += "\":";
  }
  // Separator before an array element or a member.
  void sep() {
    // A comma is needed unless nothing has been written yet or the last character opens a
    // container. key ends in ':', so a value written right after a key never gets a comma; only
    // key and the list loops call sep. Example: after "[1" it adds ',', after "{" it adds nothing.
    if (!out_.empty() && out_.back() != '{' && out_.back() != '[') out_ += ',';
  }
  void str(std::string_view s);
  void i64(int64_t v) { appendInt(v); }
  void u64(uint64_t v) { appendInt(v); }
  void num(double v) {
    auto r = FormatNumber(v);
    if (!r.ok()) {
      if (err_.empty()) err_ = r.error().message();
      // A placeholder keeps the text well formed. The recorded error makes the caller discard the
      // document anyway.
      out_ += '0';
      return;
    }
    out_ += *r;
  }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }
  void time(const Time& t) {
    // FormatRFC3339 is unshown; the check below only reads the first and fifth characters of its
    // text.
    const std::string s = FormatRFC3339(t);
    // A four-digit year is all that RFC 3339 can carry.
    if ((s[0] == '-' || s[4] != '-') && err_.empty()) err_ = "time year outside the range [0,9999]";
    // The string is written even when the year was refused, so the document keeps its shape until
    // the caller drops it.
    str(s);
  }

 private:
  template <class T>
  void appendInt(T v) {
    // 24 bytes hold the longest int64 or uint64 text, which is 20 characters, so to_chars has room
    // for any value.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
};

void Writer::str(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // n is the length of the well-formed sequence starting here, or 0. The three-byte test
      // relies on n == 3 to know that s[i+1] and s[i+2] exist. E2 80 A8 and E2 80 A9 encode U+2028
      // and U+2029; masking the last byte with 0xFE matches both, and its low bit picks the
      // escape.
      const size_t n = base::Utf8SeqLen(s, i);
      if (n == 0) {
        // Unlike sanitizeUtf8, the replacement is written as an escape, and there is one escape
        // for each bad byte.
        out_ += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript source: escape them.
        out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out_.append(s.data() + i, n);
        i += n;
      }
      // Only single ASCII bytes reach the switch below.
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      default:
        // <, > and & too, so the text is safe to embed in HTML.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else {
          out_ += static_cast<char>(c);
        }
    }
    ++i;
  }
  out_ += '"';
}

// Scalar overloads let putPair and putList write any element type through the one name put.
void put(Writer& w, int64_t v) { w.i64(v); }
void put(Writer& w, double v) { w.num(v); }
void put(Writer& w, const std::string& v) { w.str(v); }

// Both elements of a pair, player 0 first.
template <class T>
void putPair(Writer& w, const std::array<T, 2>& p) {
  // No sep here: the comma between the two elements is written directly, so a pair always has
  // exactly two slots.
  w.out_ += '[';
  put(w, p[0]);
  w.out_ += ',';
  put(w, p[1]);
  w.out_ += ']';
}

// Each record writer emits its members in a fixed order, and that order is the key order on the
// wire. key's sep supplies the commas after the opening brace.
void put(Writer& w, const match::Event& e) {
  w.out_ += '{';
  w.key("name"), w.str(e.Name);
  w.key("mode"), w.str(e.Mode);
  w.key("kind"), w.str(e.Kind);
  w.out_ += '}';
}

void put(Writer& w, const HostInfo& h) {
  w.out_ += '{';
  w.key("session"), w.str(h.Session);
  w.key("started_at"), w.time(h.StartedAt);
  // mode is left out when empty. A reader that finds no key keeps its empty default, so the round
  // trip holds.
  if (!h.Mode.empty()) w.key("mode"), w.str(h.Mode);
  w.out_ += '}';
}

void put(Writer& w, const Hello& h) {
  w.out_ += '{';
  w.key("version"), w.i64(h.Version);
  w.key("name"), w.str(h.Name);
  w.key("os"), w.str(h.OS);
  w.key("arch"), w.str(h.Arch);
  w.key("num_cpu"), w.i64(h.NumCPU);
  // Zero sockets is omitted for the same reason: an absent key reads back as zero.
  if (h.Sockets != 0) w.key("sockets"), w.i64(h.Sockets);
  w.key("cpu"), w.str(h.CPU);
  w.key("threads"), w.i64(h.Threads);
  w.key("bench"), w.str(h.Bench);
  w.key("go"), w.str(h.Go);
  w.key("rev"), w.str(h.Rev);
  if (!h.Machine.empty()) w.key("machine"), w.str(h.Machine);
  // host is written as a nested object only when present.
  if (h.Host) w.key("host"), put(w, *h.Host);
  w.out_ += '}';
}

void put(Writer& w, const GhostInfo& g) {
  w.out_ += '{';
  w.key("player"), w.i64(g.Player);
  w.key("match_id"), w.i64(g.MatchID);
  w.key("recorded_at"), w.time(g.RecordedAt);
  w.out_ += '}';
}

// Declared ahead so that the optional overload below can call it.
void put(Writer& w, const Rank& r);

// An element of the ranks pair; a missing rank is null.
void put(Writer& w, const std::optional<Rank>& r) {
  if (r) {
    put(w, *r);
  } else {
    w.null();
  }
}

void put(Writer& w, const Rank& r) {
  w.out_ += '{';
  w.key("tier"), w.str(r.Tier);
  w.key("league"), w.str(r.League);
  w.key("score"), w.num(r.Score);
  w.key("rp"), w.i64(r.RP);
  w.key("ranked_matches"), w.i64(r.Ranked);
  w.out_ += '}';
}

// A list member without the omit mark: null when empty.
template <class T>
void putList(Writer& w, const std::vector<T>& v) {
  // An empty list is written as null, not []. The vector reader turns null into an empty list, so
  // both forms read back alike.
  if (v.empty()) return w.null();
  w.out_ += '[';
  // sep puts a comma before every element but the first, because the first one follows '['.
  for (const T& e : v) w.sep(), put(w, e);
  w.out_ += ']';
}

void put(Writer& w, const Match& m) {
  w.out_ += '{';
  w.key("id"), w.i64(m.ID);
  w.key("you"), w.i64(m.You);
  w.key("players"), putPair(w, m.Players);
  w.key("events"), putList(w, m.Events);
  w.key("duration_ns"), w.i64(m.Duration);
  w.key("runs"), w.i64(m.Runs);
  if (m.Ghost) w.key("ghost"), put(w, *m.Ghost);
  w.key("lead_in_ns"), w.i64(m.LeadIn);
  // Only true is ever written; an absent key reads back as false.
  if (m.Ranked) w.key("ranked"), w.boolean(true);
  // Marked omit, but a pair is never empty and so always written.
  w.key("ranks"), putPair(w, m.Ranks);
  w.out_ += '}';
}

void put(Writer& w, const Start& s) {
  w.out_ += '{';
  w.key("event"), put(w, s.Event);
  w.key("seed"), w.u64(s.Seed);
  w.key("duration_ns"), w.i64(s.Duration);
  w.key("runs"), w.i64(s.Runs);
  w.out_ += '}';
}

void put(Writer& w, const Tele& t) {
  w.out_ += '{';
  // Each reading is written only when measured, so a Tele with none is {}.
  if (t.CPU) w.key("cpu"), w.num(*t.CPU);
  if (t.MHz) w.key("mhz"), w.num(*t.MHz);
  if (t.TempC) w.key("temp_c"), w.num(*t.TempC);
  w.out_ += '}';
}

void put(Writer& w, const Progress& p) {
  w.out_ += '{';
  w.key("event"), w.str(p.Event);
  w.key("run"), w.i64(p.Run);
  w.key("chunks"), w.u64(p.Chunks);
  w.key("elapsed_ns"), w.i64(p.Elapsed);
  if (p.Tele) w.key("tele"), put(w, *p.Tele);
  w.out_ += '}';
}

void put(Writer& w, const telemetry::Reading& r) {
  w.out_ += '{';
  // at_ns is always written, even when it is 0.
  w.key("at_ns"), w.i64(r.At);
  if (r.CPUPct) w.key("cpu_pct"), w.num(*r.CPUPct);
  if (r.TempC) w.key("temp_c"), w.num(*r.TempC);
  if (r.ClockMHz) w.key("clock_mhz"), w.num(*r.ClockMHz);
  w.out_ += '}';
}

void put(Writer& w, const bench::RunResult& r) {
  w.out_ += '{';
  w.key("workload"), w.str(r.Workload);
  w.key("seed"), w.u64(r.Seed);
  w.key("run"), w.i64(r.Run);
  w.key("threads"), w.i64(r.Threads);
  w.key("duration_ns"), w.i64(r.Duration);
  w.key("elapsed_ns"), w.i64(r.Elapsed);
  w.key("chunks"), w.u64(r.Chunks);
  w.key("rate"), w.num(r.Rate);
  w.key("final_hash"), w.str(r.FinalHash);
  // Never null: a run without chunks has the empty list.
  w.key("values");
  w.out_ += '[';
  // Each value goes through u64: three values give [a,b,c], and none give [].
  for (uint64_t v : r.Values) w.sep(), w.u64(v);
  w.out_ += ']';
  // Unlike values, the telemetry key is left out entirely when there are no readings.
  if (!r.Telemetry.empty()) {
    w.key("telemetry");
    w.out_ += '[';
    for (const auto& t : r.Telemetry) w.sep(), put(w, t);
    w.out_ += ']';
  }
  w.out_ += '}';
}

void put(Writer& w, const Result& r) {
  w.out_ += '{';
  w.key("event"), w.str(r.Event);
  // runs goes through putList, so an empty list is written as null.
  w.key("runs"), putList(w, r.Runs);
  w.out_ += '}';
}

void put(Writer& w, const match::EventScore& s) {
  w.out_ += '{';
  w.key("event"), w.str(s.Event);
  w.key("rate"), putPair(w, s.Rate);
  w.key("errors"), putPair(w, s.Errors);
  w.key("winner"), w.i64(s.Winner);
  w.key("margin_percent"), w.num(s.Margin);
  w.out_ += '}';
}

void put(Writer& w, const Verdict& v) {
  w.out_ += '{';
  w.key("id"), w.i64(v.ID);
  w.key("players"), putPair(w, v.Players);
  // The scoring fields of v.V are flattened into this object beside id and players, which matches
  // the keys the Verdict reader expects.
  w.key("events"), putList(w, v.V.Events);
  w.key("points"), putPair(w, v.V.Points);
  w.key("margin_sum_percent"), putPair(w, v.V.Margins);
  w.key("winner"), w.i64(v.V.Winner);
  w.key("by"), w.str(v.V.By);
  w.out_ += '}';
}

void put(Writer& w, const LobbyEntry& e) {
  w.out_ += '{';
  w.key("id"), w.i64(e.ID);
  w.key("hello"), put(w, e.Hello);
  w.key("busy"), w.boolean(e.Busy);
  w.key("searching"), w.boolean(e.Searching);
  // search_left_ms and mode appear only when they are non-zero or non-empty.
  if (e.SearchLeftMs != 0) w.key("search_left_ms"), w.i64(e.SearchLeftMs);
  if (!e.Mode.empty()) w.key("mode"), w.str(e.Mode);
  w.out_ += '}';
}

void put(Writer& w, const SearchReq& s) {
  w.out_ += '{';
  w.key("duration_ns"), w.i64(s.Duration);
  w.key("runs"), w.i64(s.Runs);
  if (!s.Mode.empty()) w.key("mode"), w.str(s.Mode);
  w.out_ += '}';
}

// An omit-marked list: left out when empty.
template <class T>
void putOmitList(Writer& w, std::string_view key, const std::vector<T>& v) {
  // An empty list means no key at all, so sep is never called and no stray comma appears.
  if (v.empty()) return;
  w.key(key);
  w.out_ += '[';
  for (const T& e : v) w.sep(), put(w, e);
  w.out_ += ']';
}

// type is always written first. Every other member appears only when set, in this fixed order; a
// message with only Type and Error encodes as {"type":"...","error":"..."}.
void put(Writer& w, const Msg& m) {
  w.out_ += '{';
  w.key("type"), w.str(m.Type);
  if (m.Hello) w.key("hello"), put(w, *m.Hello);
  if (m.Match) w.key("match"), put(w, *m.Match);
  if (m.Start) w.key("start"), put(w, *m.Start);
  if (m.Progress) w.key("progress"), put(w, *m.Progress);
  if (m.Result) w.key("result"), put(w, *m.Result);
  if (m.Verdict) w.key("verdict"), put(w, *m.Verdict);
  if (m.Score) w.key("score"), put(w, *m.Score);
  putOmitList(w, "lobby", m.Lobby);
  if (m.Search) w.key("search"), put(w, *m.Search);
  if (!m.Event.empty()) w.key("event"), w.str(m.Event);
  putOmitList(w, "events", m.Events);
  if (m.GhostWaitS != 0) w.key("ghost_wait_s"), w.i64(m.GhostWaitS);
  if (!m.Error.empty()) w.key("error"), w.str(m.Error);
  w.out_ += '}';
}

// ---------------------------------------------------------------- parser

// Builds Boost.JSON values like the library's own parser, except that
// numbers with a fraction or an exponent are converted from their text with
// correct rounding (the library's fast conversion can be off by one unit in
// the last place, which would break the round trip of rates and scores).
struct Handler {
  // These four limits belong to the handler interface that basic_parser requires, and they are set
  // to the library's own container maxima.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The value stack collects the pushed pieces, and release() yields the finished value.
  json::value_stack st;
  // The parser may hand a number over in pieces. They are kept here so the final conversion sees
  // the whole text.
  std::string num;  // text of the number being read

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // An object or array is built only at its end, from the n items already pushed.
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  // Key and string pieces are pushed as chars and joined with the final piece when the whole key
  // or string arrives.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    num.append(s.data(), s.size());
    return true;
  }
  // Integers keep the library's value. The saved text is dropped so that it cannot prefix the next
  // number.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    num.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    num.clear();
    st.push_uint64(u);
    return true;
  }
  // s is the last piece; together with the earlier pieces, num holds the number as written.
  // Example: for 0.1, from_chars returns the correctly rounded nearest double.
  bool on_double(double d, json::string_view s, json::error_code&) {
    num.append(s.data(), s.size());
    double exact = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), exact);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small keeps its sign as a zero; too large becomes an infinity,
      // which no member accepts (an ignored key may still hold it).
      const bool neg = !num.empty() && num[0] == '-';
      // The library's own value shows which way the range was exceeded. 1e-400 gives a magnitude
      // below 1 and becomes 0.0, and -1e400 becomes -HUGE_VAL.
      if (std::fabs(d) < 1) {
        exact = neg ? -0.0 : 0.0;
      } else {
        exact = neg ? -HUGE_VAL : HUGE_VAL;
      }
    } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
      // Any other conversion error, or text that is not fully consumed, keeps the library's value.
      exact = d;
    }
    // Cleared so that the next number starts from empty text.
    num.clear();
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  // The parser reports comments only when the options allow them; these members complete the
  // handler interface.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Nesting allowed in a received message; ours go six levels deep.
constexpr std::size_t kMaxDepth = 32;

// Parses one complete document with Handler, so numbers with a fraction or an exponent are
// correctly rounded. Every failure comes back as an error whose message starts with invalid JSON.
base::Result<json::value> parseJSON(std::string_view text) {
  json::parse_options opt;
  // The parser reports deeper nesting as an error, which becomes an invalid-JSON result.
  opt.max_depth = kMaxDepth;
  // Malformed UTF-8 is replaced when strings are read, not refused.
  opt.allow_invalid_utf8 = true;
  try {
    json::basic_parser<Handler> p(opt);
    // The value stack has to be reset before the first push.
    p.handler().st.reset();
    json::error_code ec;
    // more=false tells the parser the text is complete, so a truncated document is an error. n is
    // the number of bytes it consumed.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return base::Error("invalid JSON: " + ec.message());
    // Bytes left after the single document, such as a second object, are refused.
    if (n < text.size()) return base::Error("invalid JSON: extra data after the object");
    return p.handler().st.release();
  } catch (const std::exception& e) {
    return base::Error(std::string("invalid JSON: ") + e.what());
  }
}

// ---------------------------------------------------------------- reader

// Walks a parsed value into the records. The first failure stops the walk;
// path_ names where it happened.
struct Reader {
  // The path from the message root to the failing value. It is built innermost first as the
  // failure unwinds through at().
  std::string path_;
  std::string what_;

  // Always returns false, so a reader can finish with return r.fail(...).
  bool fail(std::string what) {
    what_ = std::move(what);
    return false;
  }
  bool typeError(const json::value& v, std::string_view want) {
    std::string got;
    // Every Boost.JSON kind maps to a phrase for the message; the three number kinds share one.
    switch (v.kind()) {
      case json::kind::bool_:
        got = "a boolean";
        break;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_:
        got = "a number";
        break;
      case json::kind::string:
        got = "a string";
        break;
      case json::kind::array:
        got = "an array";
        break;
      case json::kind::object:
        got = "an object";
        break;
      case json::kind::null:
        got = "null";
        break;
    }
    return fail("want " + std::string(want) + ", got " + got);
  }
  // Prefixes the failure's path with a member key or an element index.
  bool at(std::string_view step) {
    // An index, or a step in front of a path that already starts with an index, joins without a
    // dot. Trace: name, then [2] gives [2].name, then events gives events[2].name, then match
    // gives match.events[2].name.
    if (path_.empty() || path_[0] == '[') {
      path_.insert(0, step);
    } else {
      path_.insert(0, std::string(step) + ".");
    }
    // Returns false so that the caller can pass the failure upward in one statement.
    return false;
  }
};

// Only A to Z are folded. Every other byte, including UTF-8 bytes, must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Index of the member for a received key: exact match first, then ignoring
// the case of ASCII letters; -1 for an unknown key.
template <size_t N>
int findKey(const std::string_view (&keys)[N], std::string_view k) {
  // The exact pass runs first, so an exact key always wins over a case-insensitive one. Example:
  // "Name" misses this pass and finds "name" in the second.
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == k) return int(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (asciiEqualFold(keys[i], k)) return int(i);
  }
  return -1;
}

// Scalars: a null leaves the member as it is (its zero value in a fresh message).
bool read(Reader& r, const json::value& v, int64_t& out) {
  // Boost.JSON stores any integer that fits in int64 as int64, so the uint64 kind means a value
  // above INT64_MAX. A fraction or an exponent, as in 1.0 or 2e3, is refused rather than
  // converted.
  switch (v.kind()) {
    case json::kind::null:
      return true;
    case json::kind::int64:
      out = v.get_int64();
      return true;
    case json::kind::uint64:
      return r.fail("integer out of range: " + std::to_string(v.get_uint64()));
    case json::kind::double_:
      return r.fail("want an integer, got a number with a fraction or exponent");
    default:
      return r.typeError(v, "an integer");
  }
}

bool read(Reader& r, const json::value& v, uint64_t& out) {
  switch (v.kind()) {
    case json::kind::null:
      return true;
    case json::kind::uint64:
      out = v.get_uint64();
      return true;
    // A non-negative int64 fits: 5 gives 5, and -1 is refused.
    case json::kind::int64:
      if (v.get_int64() < 0)
        return r.fail("unsigned integer out of range: " + std::to_string(v.get_int64()));
      out = static_cast<uint64_t>(v.get_int64());
      return true;
    // An integer too large for uint64 arrives as a double as well, which is why the message names
    // too many digits.
    case json::kind::double_:
      return r.fail(
          "want an unsigned integer, got a number with a fraction, an exponent or too many digits");
    default:
      return r.typeError(v, "an unsigned integer");
  }
}

bool read(Reader& r, const json::value& v, double& out) {
  switch (v.kind()) {
    case json::kind::null:
      return true;
    // Integers are accepted where a number is wanted; converting a large one to double may round
    // it.
    case json::kind::int64:
      out = static_cast<double>(v.get_int64());
      return true;
    case json::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return true;
    case json::kind::double_:
      // Infinities from on_double's overflow case, such as 1e400, are refused here.
      if (!std::isfinite(v.get_double())) return r.fail("number out of range");
      out = v.get_double();
      return true;
    default:
      return r.typeError(v, "a number");
  }
}

bool read(Reader& r, const json::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return r.typeError(v, "a boolean");
  out = v.get_bool();
  return true;
}

bool read(Reader& r, const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return r.typeError(v, "a string");
  const json::string& s = v.get_string();
  // The parser let malformed UTF-8 through because of allow_invalid_utf8, and it is replaced with
  // U+FFFD here.
  out = sanitizeUtf8(std::string_view(s.data(), s.size()));
  return true;
}

bool read(Reader& r, const json::value& v, Time& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return r.typeError(v, "a time string");
  const json::string& s = v.get_string();
  auto t = ParseRFC3339(std::string_view(s.data(), s.size()));
  // The time parser's own message becomes the failure reason.
  if (!t.ok()) return r.fail(t.error().message());
  out = *t;
  return true;
}

// An optional number: null makes it absent.
bool read(Reader& r, const json::value& v, std::optional<double>& out) {
  // Unlike a plain double, which null leaves unchanged, null clears an optional number.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  double d = 0;
  if (!read(r, v, d)) return false;
  out = d;
  return true;
}

bool read(Reader& r, const json::value& v, match::Event& e);
bool read(Reader& r, const json::value& v, HostInfo& h);
bool read(Reader& r, const json::value& v, Hello& h);
bool read(Reader& r, const json::value& v, GhostInfo& g);
bool read(Reader& r, const json::value& v, Rank& x);
bool read(Reader& r, const json::value& v, Match& m);
bool read(Reader& r, const json::value& v, Start& s);
bool read(Reader& r, const json::value& v, Tele& t);
bool read(Reader& r, const json::value& v, Progress& p);
bool read(Reader& r, const json::value& v, telemetry::Reading& x);
bool read(Reader& r, const json::value& v, bench::RunResult& x);
bool read(Reader& r, const json::value& v, Result& x);
bool read(Reader& r, const json::value& v, match::EventScore& x);
bool read(Reader& r, const json::value& v, Verdict& x);
bool read(Reader& r, const json::value& v, LobbyEntry& x);
bool read(Reader& r, const json::value& v, SearchReq& x);

// An optional record: null makes it absent; an object fills it.
template <class T>
bool read(Reader& r, const json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return r.typeError(v, "an object");
  // An existing record is filled in place, so keys the object lacks keep their current values.
  if (!out) out.emplace();
  return read(r, v, *out);
}

// A list: null makes it empty; an array replaces it.
template <class T>
bool read(Reader& r, const json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return r.typeError(v, "an array");
  const json::array& a = v.get_array();
  // The old contents are cleared first. If an element fails, the list holds the elements read so
  // far, and the failure names the index.
  out.clear();
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Each element starts from its default value and is filled by its own reader.
    out.emplace_back();
    if (!read(r, a[i], out.back())) return r.at("[" + std::to_string(i) + "]");
  }
  return true;
}

// A pair: exactly two elements; any other length is refused rather than
// silently padded or cut.
template <class T>
bool read(Reader& r, const json::value& v, std::array<T, 2>& out) {
  // Null leaves both elements unchanged.
  if (v.is_null()) return true;
  if (!v.is_array()) return r.typeError(v, "an array of two elements");
  const json::array& a = v.get_array();
  if (a.size() != 2)
    return r.fail("want an array of two elements, got " + std::to_string(a.size()));
  for (size_t i = 0; i < 2; ++i) {
    // A failure is prefixed with the element index, for example [1].
    if (!read(r, a[i], out[i])) return r.at("[" + std::to_string(i) + "]");
  }
  return true;
}

// Calls field(index, value) for each member with a known key, in document
// order; a null record leaves everything as it is.
template <size_t N, class F>
bool readObject(Reader& r, const json::value& v, const std::string_view (&keys)[N], F&& field) {
  // Keys not in the list are skipped without their values being checked.
  if (v.is_null()) return true;
  const json::object* o = v.if_object();
  if (o == nullptr) return r.typeError(v, "an object");
  for (const auto& kv : *o) {
    const std::string_view k(kv.key().data(), kv.key().size());
    const int i = findKey(keys, k);
    if (i < 0) continue;
    // The path uses the canonical key from the list, not the spelling received, so a failure under
    // "Name" is reported as name.
    if (!field(i, kv.value())) return r.at(keys[i]);
  }
  return true;
}

bool read(Reader& r, const json::value& v, match::Event& e) {
  // The cases follow the indexes in keys, and the last key takes default because findKey returns
  // only indexes below N. Adding a key means adding its case at the same position.
  static constexpr std::string_view keys[] = {"name", "mode", "kind"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, e.Name);
      case 1:
        return read(r, x, e.Mode);
      default:
        return read(r, x, e.Kind);
    }
  });
}

bool read(Reader& r, const json::value& v, HostInfo& h) {
  static constexpr std::string_view keys[] = {"session", "started_at", "mode"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, h.Session);
      case 1:
        return read(r, x, h.StartedAt);
      default:
        return read(r, x, h.Mode);
    }
  });
}

bool read(Reader& r, const json::value& v, Hello& h) {
  static constexpr std::string_view keys[] = {"version", "name",    "os",      "arch",  "num_cpu",
                                              "sockets", "cpu",     "threads", "bench", "go",
                                              "rev",     "machine", "host"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, h.Version);
      case 1:
        return read(r, x, h.Name);
      case 2:
        return read(r, x, h.OS);
      case 3:
        return read(r, x, h.Arch);
      case 4:
        return read(r, x, h.NumCPU);
      case 5:
        return read(r, x, h.Sockets);
      case 6:
        return read(r, x, h.CPU);
      case 7:
        return read(r, x, h.Threads);
      case 8:
        return read(r, x, h.Bench);
      case 9:
        return read(r, x, h.Go);
      case 10:
        return read(r, x, h.Rev);
      case 11:
        return read(r, x, h.Machine);
      default:
        // host is an optional record, created by the first object received for it.
        return read(r, x, h.Host);
    }
  });
}

bool read(Reader& r, const json::value& v, GhostInfo& g) {
  static constexpr std::string_view keys[] = {"player", "match_id", "recorded_at"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, g.Player);
      case 1:
        return read(r, x, g.MatchID);
      default:
        return read(r, x, g.RecordedAt);
    }
  });
}

bool read(Reader& r, const json::value& v, Rank& k) {
  static constexpr std::string_view keys[] = {"tier", "league", "score", "rp", "ranked_matches"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, k.Tier);
      case 1:
        return read(r, x, k.League);
      case 2:
        return read(r, x, k.Score);
      case 3:
        return read(r, x, k.RP);
      default:
        return read(r, x, k.Ranked);
    }
  });
}

bool read(Reader& r, const json::value& v, Match& m) {
  static constexpr std::string_view keys[] = {"id",          "you",  "players", "events",
                                              "duration_ns", "runs", "ghost",   "lead_in_ns",
                                              "ranked",      "ranks"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, m.ID);
      case 1:
        return read(r, x, m.You);
      case 2:
        return read(r, x, m.Players);
      case 3:
        return read(r, x, m.Events);
      case 4:
        return read(r, x, m.Duration);
      case 5:
        return read(r, x, m.Runs);
      case 6:
        return read(r, x, m.Ghost);
      case 7:
        return read(r, x, m.LeadIn);
      case 8:
        return read(r, x, m.Ranked);
      default:
        // ranks must be a pair of exactly two elements. Each element is null, which leaves it
        // absent, or a Rank object.
        return read(r, x, m.Ranks);
    }
  });
}

bool read(Reader& r, const json::value& v, Start& s) {
  static constexpr std::string_view keys[] = {"event", "seed", "duration_ns", "runs"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, s.Event);
      case 1:
        return read(r, x, s.Seed);
      case 2:
        return read(r, x, s.Duration);
      default:
        return read(r, x, s.Runs);
    }
  });
}

bool read(Reader& r, const json::value& v, Tele& t) {
  static constexpr std::string_view keys[] = {"cpu", "mhz", "temp_c"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, t.CPU);
      case 1:
        return read(r, x, t.MHz);
      default:
        return read(r, x, t.TempC);
    }
  });
}

bool read(Reader& r, const json::value& v, Progress& p) {
  static constexpr std::string_view keys[] = {"event", "run", "chunks", "elapsed_ns", "tele"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, p.Event);
      case 1:
        return read(r, x, p.Run);
      case 2:
        return read(r, x, p.Chunks);
      case 3:
        return read(r, x, p.Elapsed);
      default:
        return read(r, x, p.Tele);
    }
  });
}

bool read(Reader& r, const json::value& v, telemetry::Reading& t) {
  static constexpr std::string_view keys[] = {"at_ns", "cpu_pct", "temp_c", "clock_mhz"};
  return readObject(r, v, keys, [&](int i, const json::value& x) {
    switch (i) {
      case 0:
        return read(r, x, t.At);
      case 1:
        return read(r, x, t.CPUPct);
      case 2:
        return read(r, x, t.TempC);
      default:
        return read(r, x, t.ClockMHz);
    }
  });
}

bool read(Reader& r, const json::value& v, bench::RunResult& x) {
  static constexpr std::string_view keys[] = {"workload",    "seed",       "run",      "threads",
                                              "duration_ns", "elapsed_ns", "chunks",   "rate",
                                              "final_hash",  "values",     "telemetry"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    switch (i) {
      case 0:
        return read(r, y, x.Workload);
      case 1:
        return read(r, y, x.Seed);
      case 2:
        return read(r, y, x.Run);
      case 3:
        return read(r, y, x.Threads);
      case 4:
        return read(r, y, x.Duration);
      case 5:
        return read(r, y, x.Elapsed);
      case 6:
        return read(r, y, x.Chunks);
      case 7:
        return read(r, y, x.Rate);
      case 8:
        return read(r, y, x.FinalHash);
      case 9:
        return read(r, y, x.Values);
      default:
        // Each reading goes through the Reading reader, so a null at_ns keeps 0 and a missing
        // measurement stays absent.
        return read(r, y, x.Telemetry);
    }
  });
}

bool read(Reader& r, const json::value& v, Result& x) {
  static constexpr std::string_view keys[] = {"event", "runs"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    // With only two keys, a conditional takes the place of a switch.
    return i == 0 ? read(r, y, x.Event) : read(r, y, x.Runs);
  });
}

bool read(Reader& r, const json::value& v, match::EventScore& x) {
  static constexpr std::string_view keys[] = {"event", "rate", "errors", "winner",
                                              "margin_percent"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    switch (i) {
      case 0:
        return read(r, y, x.Event);
      case 1:
        return read(r, y, x.Rate);
      case 2:
        return read(r, y, x.Errors);
      case 3:
        return read(r, y, x.Winner);
      default:
        return read(r, y, x.Margin);
    }
  });
}

// The scoring members of match::Verdict sit at the same level as id and players.
bool read(Reader& r, const json::value& v, Verdict& x) {
  static constexpr std::string_view keys[] = {
      "id", "players", "events", "points", "margin_sum_percent", "winner", "by"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    switch (i) {
      case 0:
        return read(r, y, x.ID);
      case 1:
        return read(r, y, x.Players);
      case 2:
        return read(r, y, x.V.Events);
      case 3:
        return read(r, y, x.V.Points);
      case 4:
        return read(r, y, x.V.Margins);
      case 5:
        return read(r, y, x.V.Winner);
      default:
        return read(r, y, x.V.By);
    }
  });
}

bool read(Reader& r, const json::value& v, LobbyEntry& x) {
  static constexpr std::string_view keys[] = {"id",        "hello",          "busy",
                                              "searching", "search_left_ms", "mode"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    switch (i) {
      case 0:
        return read(r, y, x.ID);
      case 1:
        return read(r, y, x.Hello);
      case 2:
        return read(r, y, x.Busy);
      case 3:
        return read(r, y, x.Searching);
      case 4:
        return read(r, y, x.SearchLeftMs);
      default:
        return read(r, y, x.Mode);
    }
  });
}

bool read(Reader& r, const json::value& v, SearchReq& x) {
  static constexpr std::string_view keys[] = {"duration_ns", "runs", "mode"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    switch (i) {
      case 0:
        return read(r, y, x.Duration);
      case 1:
        return read(r, y, x.Runs);
      default:
        return read(r, y, x.Mode);
    }
  });
}

// Checks a list element by element against the reading rules without
// keeping it: one scratch record is reused, so a long list of small elements
// costs no more than its largest element.
template <class T>
bool check(Reader& r, const json::value& v) {
  if (v.is_null()) return true;
  if (!v.is_array()) return r.typeError(v, "an array");
  const json::array& a = v.get_array();
  // The scratch record is reset before each element, so values from one element do not carry over
  // to the next.
  T scratch;
  for (size_t i = 0; i < a.size(); ++i) {
    scratch = T{};
    if (!read(r, a[i], scratch)) return r.at("[" + std::to_string(i) + "]");
  }
  return true;
}

bool read(Reader& r, const json::value& v, Msg& m, const DecodeOptions& opt) {
  static constexpr std::string_view keys[] = {
      "type",  "hello", "match",  "start", "progress", "result",       "verdict",
      "score", "lobby", "search", "event", "events",   "ghost_wait_s", "error"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    switch (i) {
      case 0:
        return read(r, y, m.Type);
      case 1:
        return read(r, y, m.Hello);
      case 2:
        return read(r, y, m.Match);
      case 3:
        return read(r, y, m.Start);
      case 4:
        return read(r, y, m.Progress);
      case 5:
        return read(r, y, m.Result);
      case 6:
        return read(r, y, m.Verdict);
      case 7:
        return read(r, y, m.Score);
      case 8:
        // Without KeepUnread, the lobby is checked element by element but not stored. m.Lobby
        // stays empty, yet a malformed entry still fails the decode.
        return opt.KeepUnread ? read(r, y, m.Lobby) : check<LobbyEntry>(r, y);
      case 9:
        return read(r, y, m.Search);
      case 10:
        return read(r, y, m.Event);
      case 11:
        // events follows the same rule as lobby: it is checked but kept only when KeepUnread is
        // set.
        return opt.KeepUnread ? read(r, y, m.Events) : check<match::Event>(r, y);
      case 12:
        return read(r, y, m.GhostWaitS);
      default:
        return read(r, y, m.Error);
    }
  });
}

bool read(Reader& r, const json::value& v, HostState& x) {
  static constexpr std::string_view keys[] = {"server", "name", "machine", "host"};
  return readObject(r, v, keys, [&](int i, const json::value& y) {
    switch (i) {
      case 0:
        return read(r, y, x.Server);
      case 1:
        return read(r, y, x.Name);
      case 2:
        return read(r, y, x.Machine);
      default:
        // host fills x.Info through the HostInfo reader.
        return read(r, y, x.Info);
    }
  });
}

base::Error decodeError(std::string_view what, const Reader& r) {
  // A failure at the root has no path. For example, a message that is a number gives: cannot
  // decode message: want an object, got a number.
  const std::string where = r.path_.empty() ? "" : r.path_ + ": ";
  return base::Error("cannot decode " + std::string(what) + ": " + where + r.what_);
}

}  // namespace

// Writes the shortest digits that read back to v. Zero and magnitudes from 1e-6 up to but not
// including 1e21 use plain decimals; all other values use exponent form.
base::Result<std::string> FormatNumber(double v) {
  if (std::isnan(v)) return base::Error("cannot encode NaN");
  if (std::isinf(v)) return base::Error(v > 0 ? "cannot encode +Inf" : "cannot encode -Inf");
  // Scientific form gives the shortest digits that read back to v, with
  // their exponent; they are then laid out in the protocol's notation.
  char buf[40];
  // 40 bytes hold any double in scientific form.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, size_t(r.ptr - buf));
  const bool neg = sci[0] == '-';
  const size_t e = sci.find('e');
  std::string digits;
  // Collects the significant digits without sign or point: -1.2345e+03 gives digits 12345 with neg
  // true.
  for (size_t i = neg ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped, while a '-' is parsed. The
  // exponent text has at least two digits, as in 1.5e-07, which parses as 7.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  std::string out = neg ? "-" : "";
  const double a = std::fabs(v);
  const int n = int(digits.size());
  // Example: 1.5e-7 is below 1e-6 and is written as 1.5e-7, and 1e21 is written as 1e+21. Zero
  // takes the plain branches because a is 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (n > 1) out += '.', out.append(digits, 1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp >= n - 1) {
    // All the digits come before the point. For 100 the digits are 1 and the exponent is 2, so two
    // zeros are appended. Zero gives 0, and negative zero gives -0.
    out += digits;
    out.append(size_t(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits: 1234.5, with digits 12345 and exponent 3, splits after
    // four digits.
    out.append(digits, 0, size_t(exp + 1));
    out += '.';
    out.append(digits, size_t(exp + 1));
  } else {
    // Below 1: 0.00123, with digits 123 and exponent -3, gets 0. and then two zeros before the
    // digits.
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  }
  return out;
}

base::Result<std::string> Encode(const Msg& m) {
  Writer w;
  // put may record an error in err_. The whole message is then refused, so a NaN anywhere in it
  // produces no output.
  put(w, m);
  if (!w.err_.empty()) return base::Error("json: " + w.err_);
  // Each encoded message ends in one newline, added only after the error check has passed.
  w.out_ += '\n';
  return std::move(w.out_);
}

base::Result<Msg> Decode(std::string_view text, const DecodeOptions& opt) {
  auto v = parseJSON(text);
  // Parse errors are returned unchanged; their message already starts with invalid JSON.
  if (!v.ok()) return v.error();
  // A fresh message, so members that are absent or null in the text keep their zero values.
  Msg m;
  Reader r;
  // A top-level null is an empty message, as a null member is an empty record.
  if (!read(r, *v, m, opt)) return decodeError("message", r);
  return m;
}

base::Result<std::string> EncodeHostState(const HostState& s) {
  // A fixed, small shape: laid out here rather than by a general indenter.
  Writer w;
  // Two-space indentation and a fixed key order. str and time still escape the values and check
  // the year, and unlike Encode no trailing newline is added.
  w.out_ += "{\n  \"server\": ";
  w.str(s.Server);
  w.out_ += ",\n  \"name\": ";
  w.str(s.Name);
  w.out_ += ",\n  \"machine\": ";
  w.str(s.Machine);
  w.out_ += ",\n  \"host\": {\n    \"session\": ";
  w.str(s.Info.Session);
  w.out_ += ",\n    \"started_at\": ";
  w.time(s.Info.StartedAt);
  // mode is left out when empty, as in the compact HostInfo form.
  if (!s.Info.Mode.empty()) {
    w.out_ += ",\n    \"mode\": ";
    w.str(s.Info.Mode);
  }
  w.out_ += "\n  }\n}";
  // A started_at year outside four digits refuses the whole state.
  if (!w.err_.empty()) return base::Error("json: " + w.err_);
  return std::move(w.out_);
}

base::Result<HostState> DecodeHostState(std::string_view text) {
  auto v = parseJSON(text);
  if (!v.ok()) return v.error();
  HostState s;
  Reader r;
  // Unknown keys are ignored, and a null document gives an empty HostState.
  if (!read(r, *v, s)) return decodeError("host state", r);
  return s;
}

}  // namespace proto
