// The command-line reader on any argument list (the input split at NUL bytes): it either
// gives options or an exit with status 0 (help) or 2 (an error) and a text to show.
#include <variant>

#include "agent/options.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvanic::fuzz::Check;
  auto args = tolvanic::fuzz::SplitAtNul(tolvanic::fuzz::AsText(data, size));
  auto outcome = tolvanic::agent::ParseOptions(args, "tolvanic-client");
  if (auto* exit = std::get_if<tolvanic::agent::OptionsExit>(&outcome)) {
    Check(exit->status == 0 || exit->status == 2, "an exit status other than 0 or 2");
    Check(!exit->message.empty(), "an exit without a text");
  }
  return 0;
}
