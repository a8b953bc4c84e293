// Quoting for messages: the quoted form of any bytes is valid UTF-8 without raw control
// characters, and unquoting it gives back exactly the bytes.
#include "base/text.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "unquote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvanic::fuzz::Check;
  std::string_view text = tolvanic::fuzz::AsText(data, size);
  std::string quoted = tolvanic::base::Quote(text);
  for (std::string_view rest = quoted; !rest.empty();) {
    auto [rune, width] = tolvanic::base::DecodeRune(rest);
    Check(rune != tolvanic::base::kInvalidRune, "the quoted form is not valid UTF-8");
    Check(rune >= 0x20 && rune != 0x7f, "a control character went out raw");
    rest.remove_prefix(width);
  }
  auto back = tolvanic::fuzz::Unquote(quoted);
  Check(back.has_value(), "the quoted form does not unquote");
  Check(*back == text, "unquoting did not give back the bytes");
  return 0;
}
