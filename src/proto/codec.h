// JSON encoding and decoding of the envelope Msg, following the protocol's
// rules: fixed key order, omit rules, exact 64-bit integers, shortest
// round-trip numbers, case-insensitive key matching on reading.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/msg.h"

namespace proto {

// One JSON object followed by a line feed. Fails on NaN or an infinity, and
// on a time whose year has more than four digits. Strings: the standard
// escapes, other control characters as \u00XX, <, > and & as \u003c, \u003e,
// \u0026, U+2028 and U+2029 escaped; each byte that starts no well-formed
// UTF-8 sequence is written as \ufffd.
base::Result<std::string> Encode(const Msg& m);

// What Decode keeps of the members that only other parties of the protocol
// read. The agent never reads lobby or the envelope's events; checking them
// without keeping them holds a decoded message to a small multiple of its
// wire size (a list of empty records would otherwise grow a hundredfold).
struct DecodeOptions {
  // false: lobby and the envelope's events are checked by the reading rules
  // (a wrong type still makes the message undecodable) but left empty.
  bool KeepUnread = true;
};

// Decodes one message. Keys match exactly, else ignoring ASCII case; unknown
// keys are ignored; a missing key or null leaves the zero value (a top-level
// null is the empty message). Undecodable: invalid JSON, nesting deeper than
// 32, a wrong JSON type, a fraction, exponent or out-of-range number for an
// integer, a number beyond the double range, a pair whose length is not 2,
// a time that is not RFC 3339. Malformed UTF-8 in strings becomes U+FFFD.
base::Result<Msg> Decode(std::string_view text, const DecodeOptions& opt = {});

// The host state file's record: the session and the server and public names
// it was made for. The agent's host-mode start-up reads and writes it.
struct HostState {
  std::string Server;
  std::string Name;
  std::string Machine;  // written even when empty
  HostInfo Info;        // key "host"
};

// The state file's text: the keys in order, two spaces of indentation per
// level, one member per line, one space after each colon, no final line
// feed. Strings and times as in Encode.
base::Result<std::string> EncodeHostState(const HostState& s);

// Reads a state file with the message reading rules (exact or ASCII-case key
// match, unknown keys ignored, null or missing leaves the zero value).
base::Result<HostState> DecodeHostState(std::string_view text);

// Number text in the protocol's form: shortest round trip, plain decimal
// from 1e-6 up to 1e21, exponent form otherwise ("1e+21", "1e-7").
base::Result<std::string> FormatNumber(double v);

}  // namespace proto
