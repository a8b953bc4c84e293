// The JSON reader on any bytes, both ways the agent reads (a file's one value, a reply's
// first value), and the writer's round trip: a parsed document written back (compact or
// indented) parses to the same value. Values are compared, not texts: -0.0 is written "-0",
// which reads back as the integer 0.
#include "base/json.h"
#include "fuzz_support.h"

namespace {

using tolvanic::base::Json;
using tolvanic::fuzz::Check;

std::string write(const Json& value, int indent) {
  tolvanic::base::JsonWriter writer(indent);
  tolvanic::base::WriteJsonValue(writer, value);
  auto text = writer.Finish();
  Check(text.has_value(), "a parsed document failed to encode");
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolvanic::fuzz::AsText(data, size);
  (void)tolvanic::base::ParseJsonStream(text);
  auto document = tolvanic::base::ParseJson(text);
  if (!document) return 0;
  // Members in key order, a later duplicate winning, as the writer keeps them.
  const auto value = nlohmann::json::parse(text);
  for (int indent : {0, 2}) {
    std::string written = write(*document, indent);
    Check(tolvanic::base::ParseJson(written).has_value(), "written JSON does not parse");
    Check(nlohmann::json::parse(written) == value, "the round trip changed the value");
  }
  return 0;
}
