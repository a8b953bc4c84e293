// The JSON writer's escapes and numbers read back by an independent parser: any bytes
// written as a string come back as the same text with each invalid UTF-8 byte turned into
// U+FFFD, and any finite double comes back as the same double.
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz_support.h"

namespace {

using tolvanic::fuzz::Check;

std::string withReplacements(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto [rune, width] = tolvanic::base::DecodeRune(text);
    out += rune == tolvanic::base::kInvalidRune ? "\xEF\xBF\xBD" : text.substr(0, width);
    text.remove_prefix(width);
  }
  return out;
}

void checkString(std::string_view text) {
  std::string json;
  tolvanic::base::AppendJsonString(json, text);
  for (char c : json) Check(c != '<' && c != '>' && c != '&', "an HTML character went out raw");
  auto parsed = tolvanic::base::ParseJson(json);
  Check(parsed.has_value() && parsed->is_string(), "a written string does not parse");
  Check(parsed->get<std::string>() == withReplacements(text), "a string changed on the way");
}

void checkNumber(std::string_view bytes) {
  double value;
  std::memcpy(&value, bytes.data(), sizeof value);
  std::string json;
  bool written = tolvanic::base::AppendJsonNumber(json, value);
  Check(written == std::isfinite(value), "only NaN and infinity may fail");
  if (!written) return;
  auto parsed = tolvanic::base::ParseJson(json);
  Check(parsed.has_value() && parsed->is_number(), "a written number does not parse");
  Check(parsed->get<double>() == value, "a number changed on the way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolvanic::fuzz::AsText(data, size);
  checkString(text);
  if (text.size() >= sizeof(double)) checkNumber(text.substr(0, sizeof(double)));
  return 0;
}
