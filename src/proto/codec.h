// JSON encoding and decoding of the envelope Msg, following the protocol's
// rules: fixed key order, omit rules, exact 64-bit integers, shortest
// round-trip numbers, case-insensitive key matching on reading.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/msg.h"

namespace proto {

// One JSON object followed by a line feed. Fails on NaN or an infinity.
base::Result<std::string> Encode(const Msg& m);
// Decodes one message; a wrong JSON type or an integer out of range fails.
base::Result<Msg> Decode(std::string_view text);

// Number text in the protocol's form: shortest round trip, plain decimal
// from 1e-6 up to 1e21, exponent form otherwise ("1e+21", "1e-7").
base::Result<std::string> FormatNumber(double v);

}  // namespace proto
