// Match records: JSON built from the wire encodings of the records, so a
// reader of the file needs no format beyond the protocol's.
#include "arena/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "proto/codec.h"

namespace arena {
namespace {

namespace json = boost::json;

// The payload member key of m, in its wire form.
base::Result<json::value> payload(const proto::Msg& m, const char* key) {
  // Encodes the whole message with the protocol codec and parses the text back, so the record
  // holds exactly the wire form of the payload. An encoder error is passed on unchanged.
  auto text = proto::Encode(m);
  if (!text.ok()) return text.error();
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  // Also rejects a top level that is not an object. In that case ec carries no error of its own.
  if (ec || !v.is_object()) return base::Error("記録の変換に失敗: " + ec.message());
  if (const json::value* p = v.as_object().if_contains(key)) return *p;
  // A payload member absent from the encoding yields JSON null rather than an error, so the record
  // still gets an entry for it.
  return json::value(nullptr);
}

// Reads errno when called, so callers must build the error before any close or unlink that could
// overwrite errno. WriteRecord builds err first for that reason.
base::Error sysFail(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

}  // namespace

base::Result<std::string> RecordJSON(const MatchRecord& rec) {
  json::object o;
  // Tags the layout and its version, so readers can tell this record shape from others.
  o["format"] = "quorlin-arena-match/1";
  o["id"] = rec.Match.ID;
  o["recorded_at"] = proto::FormatRFC3339(rec.RecordedAt);
  proto::Msg m;
  m.Type = "match";
  m.Match = rec.Match;
  // Only the copies sent to players get a `you` index, and the record describes the match for both
  // players, so that member is removed. The is_object guard covers a null payload.
  auto mv = payload(m, "match");
  if (!mv.ok()) return mv.error();
  if (mv->is_object()) mv->as_object().erase("you");
  o["match"] = std::move(*mv);

  json::array events;
  for (const auto& e : rec.Events) {
    json::object eo;
    proto::Msg s;
    s.Type = "start";
    s.Start = e.Start;
    auto sv = payload(s, "start");
    if (!sv.ok()) return sv.error();
    eo["start"] = std::move(*sv);
    json::array players;
    for (const auto& p : e.Players) {
      json::object po;
      // A missing Result (time-out, error answer, lost player) is written as an explicit null, so
      // every player object has the same keys.
      if (p.Result) {
        proto::Msg r;
        r.Type = "result";
        r.Result = *p.Result;
        auto rv = payload(r, "result");
        if (!rv.ok()) return rv.error();
        po["result"] = std::move(*rv);
      } else {
        po["result"] = nullptr;
      }
      po["error"] = p.AgentError;
      // Progress as [run, chunks, elapsed_ns] triples: the ghost's timeline.
      json::array prog;
      // Each sample becomes a three-element array instead of an object, which keeps timelines of
      // up to kMaxProgress samples per player and event compact.
      for (const auto& g : p.Progress) prog.push_back(json::array{g.Run, g.Chunks, g.Elapsed});
      po["progress"] = std::move(prog);
      players.push_back(std::move(po));
    }
    eo["players"] = std::move(players);
    proto::Msg sc;
    sc.Type = "score";
    sc.Score = e.Score;
    auto scv = payload(sc, "score");
    if (!scv.ok()) return scv.error();
    eo["score"] = std::move(*scv);
    events.push_back(std::move(eo));
  }
  o["events"] = std::move(events);
  proto::Msg v;
  v.Type = "verdict";
  v.Verdict = rec.Verdict;
  auto vv = payload(v, "verdict");
  if (!vv.ok()) return vv.error();
  o["verdict"] = std::move(*vv);
  // Serializes without whitespace and adds a trailing newline so the file ends in one.
  return json::serialize(o) + "\n";
}

// The JSON is built before anything touches the filesystem, so a record that cannot be encoded
// leaves the directory unchanged.
base::Result<std::string> WriteRecord(const std::string& dir, const MatchRecord& rec) {
  auto text = RecordJSON(rec);
  if (!text.ok()) return text.error();
  std::error_code fec;
  // create_directories reports no error when dir already exists.
  std::filesystem::create_directories(dir, fec);
  if (fec) return base::Error("記録フォルダを作れない: " + dir + ": " + fec.message());

  // Name from the UTC time of recording: sortable, unique with the id.
  const std::string when = proto::FormatRFC3339(rec.RecordedAt);
  // Keeps the first 19 characters (YYYY-MM-DDTHH:MM:SS) without dashes and colons, giving
  // YYYYMMDDTHHMMSS. Fractional seconds and the zone are cut off, and the Z is added back in the
  // name.
  std::string stamp;
  for (char c : when.substr(0, 19))
    if (c != '-' && c != ':') stamp += c;
  // For example, match id 7 gives match-YYYYMMDDTHHMMSSZ-7.json.
  const std::string path = dir + "/match-" + stamp + "Z-" + std::to_string(rec.Match.ID) + ".json";

  // The temporary file sits in the same directory so the later rename stays on one filesystem.
  // mkstemp rewrites the XXXXXX inside tmpl's buffer, so tmpl then names the real file used by
  // unlink and rename.
  std::string tmpl = dir + "/.match-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  // mkstemp creates the file readable by its owner only. The fchmod that follows widens this to
  // 0644, and its result is not checked.
  if (fd < 0) return sysFail("記録の一時ファイルを作れない");
  ::fchmod(fd, 0644);
  const char* p = text->data();
  size_t left = text->size();
  // write may take fewer bytes than asked, so the loop advances p by n until nothing is left.
  // EINTR is retried; any other failure, or a zero return, closes and removes the temporary file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = sysFail("記録を書けない");
      ::close(fd);
      ::unlink(tmpl.c_str());
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name never points at unwritten content.
  // Both calls run even if fsync fails, so the descriptor is always closed.
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    auto err = sysFail("記録を書けない");
    ::unlink(tmpl.c_str());
    return err;
  }
  // rename atomically replaces any file already at path. On failure the temporary file is removed.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    auto err = sysFail("記録の名前を変えられない");
    ::unlink(tmpl.c_str());
    return err;
  }
  // The rename itself must survive a crash too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return path;
}

}  // namespace arena
