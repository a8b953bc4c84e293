/*
 * Turns the argument list into an Options value, or into an exit with a status and text.
 * ParseOptions walks the arguments from the left: names found in kTextOptions are stored through a
 * member pointer, while init and help have branches of their own. The first error or help request
 * ends the walk, and a repeated option overwrites the earlier value.
 */
#include "agent/options.h"

#include <optional>

#include "base/text.h"

namespace tolvanic::agent {
namespace {

struct TextOption {
  std::string_view name;
  std::string Options::*field;
};

// A row here makes the option parse; the text in Usage is written separately and needs its own
// entry.
constexpr TextOption kTextOptions[] = {
    {"config", &Options::Config},
    {"platform-url", &Options::PlatformURL},
    {"token", &Options::Token},
};

// Matches exact spellings only: "tRUE", "yes" and an empty text give nullopt, which ParseOptions
// reports as an error.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

const TextOption* findTextOption(std::string_view name) {
  for (const auto& option : kTextOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n" +
         "  -config string\n"
         "    \tpath to config file (JSON or YAML) (default " +
         base::Quote(kDefaultConfigPath) + ")\n" +
         "  -init\n"
         "    \tcreate example config file and exit\n"
         "  -platform-url string\n"
         "    \tplatform URL (used with --init)\n"
         "  -token string\n"
         "    \tserver token (used with --init)\n";
}

std::variant<Options, OptionsExit> ParseOptions(const std::vector<std::string>& args,
                                                std::string_view program) {
  Options options;
  auto fail = [&](const std::string& line) { return OptionsExit{2, line + "\n" + Usage(program)}; };
  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options and is consumed
    std::string_view name = arg.substr(dashes);
    // The name has at least one character here, because "-" and "--" have already left the loop,
    // so name[0] is in range.
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    ++next;

    std::optional<std::string_view> value;
    // Splits at the first '=', so "-token=a=b" gives the value "a=b", and "-token=" gives an empty
    // value that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (const TextOption* option = findTextOption(name)) {
      if (!value) {
        if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
        value = args[next++];  // taken whatever it looks like
      }
      options.*(option->field) = std::string(*value);
    } else if (name == "init") {
      // The next argument is not taken as the value: "-init false" sets Init and then stops
      // reading at "false".
      std::optional<bool> on = value ? parseBool(*value) : true;
      if (!on) {
        return fail("invalid boolean value " + base::Quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      options.Init = *on;
    } else if (name == "help" || name == "h") {
      return OptionsExit{0, Usage(program)};
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  return options;
}

}  // namespace tolvanic::agent
