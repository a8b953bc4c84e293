/*
 * Decodes configuration text, JSON or YAML, into a Config and collects the keys it does not know.
 * The JSON side makes one pass over the keys and then reads the fields through base::FieldReader.
 * The YAML side walks the top-level map and hands each member to yamlField, which picks the
 * setting and its conversion. YAML numbers are tried as integers first, then as floats cut to
 * their whole part. YAML settings are stored as they are met, so a failure partway leaves the
 * earlier ones changed.
 */
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "config/decode_internal.h"

namespace tolvanic::config {
namespace {

constexpr std::string_view kPlatformURL = "platform_url";
constexpr std::string_view kToken = "token";
constexpr std::string_view kLogLevel = "log_level";
constexpr std::string_view kSpoolMaxBytes = "spool_max_bytes";
// Serves only to spot unknown keys; a new setting must also be added to yamlField and
// decodeJsonConfig to be read.
constexpr std::string_view kKnownKeys[] = {kPlatformURL,       kToken,          kLogLevel,
                                           kHeartbeatInterval, kReportInterval, kSpoolMaxBytes};

// Adds the key to the list once.
void noteUnknown(std::string_view key, std::vector<std::string>& unknown_keys) {
  for (const auto& seen : unknown_keys) {
    if (seen == key) return;
  }
  unknown_keys.emplace_back(key);
}

// Digits of an integer in the given base, without sign or prefix; nullopt when a digit is
// out of range or the magnitude exceeds `limit`.
std::optional<uint64_t> parseDigits(std::string_view digits, int base, uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : digits) {
    // Setting bit 0x20 lower-cases a letter, so 'F' and 'f' both give 15. A character that is no
    // hex digit becomes `base`, which the next test refuses.
    int digit = std::isdigit(static_cast<unsigned char>(ch))    ? ch - '0'
                : std::isxdigit(static_cast<unsigned char>(ch)) ? (ch | 0x20) - 'a' + 10
                                                                : base;
    if (digit >= base) return std::nullopt;
    // Tests whether value * base + digit would pass the limit without computing it, as the product
    // could wrap. With limit 127, base 10 and value 12, digit 7 passes (120 / 10 is 12) and digit
    // 8 does not (119 / 10 is 11).
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

// Integer forms of a plain YAML scalar: decimal, 0x hex, 0o or leading-0 octal, 0b binary,
// an optional sign, underscores between digits.
std::optional<int64_t> plainInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // Needs a second character, so a lone "0" stays decimal.
  if (text.size() > 1 && text[0] == '0') {
    switch (text[1] | 0x20) {
      case 'x':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        text.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        text.remove_prefix(2);
        break;
      default:
        // 010 gives 8. 08 is not octal and yields nullopt, after which plainNumber reads it as a
        // float and gives 8.
        base = 8;
        text.remove_prefix(1);
        break;
    }
  }
  // The negative range reaches one further: 9223372036854775808 fits only with a minus sign.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  auto magnitude = parseDigits(text, base, limit);
  if (!magnitude) return std::nullopt;
  // Negated while still unsigned, because a magnitude of 2^63 has no positive int64_t to negate.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

// Whether the text is a YAML float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloatText(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t whole = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    // digits() must stand first: it moves `i` past the fraction, which testing `whole` first would
    // skip. "5." and ".5" pass, a lone "." does not.
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Text left over, as in "30s", means it is not a float.
  return i == text.size();
}

// A plain scalar that reads as a number, cut to its whole part when it has a fraction;
// nullopt for anything else or a number outside the 64-bit range.
std::optional<int64_t> plainNumber(const std::string& scalar) {
  std::string text;
  for (char ch : scalar) {
    // Underscores go before either reading, so 1_000 becomes 1000.
    if (ch != '_') text += ch;
  }
  // Integers go first because a double cannot hold every integer above 2^53 exactly.
  if (auto integer = plainInteger(text)) return integer;
  if (!isFloatText(text)) return std::nullopt;
  double value = std::strtod(text.c_str(), nullptr);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Converting a double outside the range would be undefined. The upper bound is exclusive because
  // 2^63 itself does not fit; 1e999 becomes infinity and is refused here.
  if (!(value >= -kLimit && value < kLimit)) return std::nullopt;
  return static_cast<int64_t>(value);  // truncates toward zero: 30.9 gives 30
}

// A plain scalar has the non-specific tag "?"; quoted ones have "!".
bool isPlain(const YAML::Node& node) {
  // An explicit !!int or !!float tag counts as well, even on a quoted value.
  return node.Tag() == "?" || node.Tag() == "tag:yaml.org,2002:int" ||
         node.Tag() == "tag:yaml.org,2002:float";
}

// Used only to word the error message; no decoding depends on it.
std::string yamlKind(const YAML::Node& node) {
  if (node.IsSequence()) return "!!seq";
  if (node.IsMap()) return "!!map";
  if (!isPlain(node)) return "!!str";
  static constexpr std::string_view kBools[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  for (auto word : kBools) {
    if (node.Scalar() == word) return "!!bool";
  }
  return "!!str";
}

base::Error yamlTypeError(const YAML::Node& node, std::string_view type) {
  std::string shown;
  if (node.IsScalar()) {
    std::string_view value = node.Scalar();
    // A value over 10 bytes is cut to its first 7: everyminute shows as `everymi...`.
    shown = " `" + std::string(value.size() > 10 ? value.substr(0, 7) : value) +
            (value.size() > 10 ? "...`" : "`");
  }
  // yaml-cpp counts lines from 0, hence the + 1.
  return base::Error(base::Sprintf("yaml: line %d: cannot unmarshal %s%s into %s",
                                   node.Mark().line + 1, yamlKind(node).c_str(), shown.c_str(),
                                   std::string(type).c_str()));
}

base::Status yamlText(const YAML::Node& node, std::string& out) {
  if (!node.IsScalar()) return base::Fail(yamlTypeError(node, "string"));
  // Takes the scalar's text whatever it looks like, so an unquoted token of 12345 stays "12345".
  out = node.Scalar();
  return {};
}

base::Status yamlInterval(const YAML::Node& node, int64_t& out) {
  std::optional<int64_t> value;
  // A quoted "30" is refused, while a plain 30 is taken; on failure `out` keeps its value.
  if (node.IsScalar() && isPlain(node)) value = plainNumber(node.Scalar());
  if (!value) return base::Fail(yamlTypeError(node, "int64"));
  out = *value;
  return {};
}

base::Status yamlField(std::string_view key, const YAML::Node& value, Config& config) {
  // A key with nothing after it, or with null, keeps what the Config already holds.
  if (value.IsNull()) return {};
  if (key == kPlatformURL) return yamlText(value, config.PlatformURL);
  if (key == kToken) return yamlText(value, config.Token);
  if (key == kLogLevel) return yamlText(value, config.LogLevel);
  if (key == kHeartbeatInterval) return yamlInterval(value, config.HeartbeatInterval);
  if (key == kReportInterval) return yamlInterval(value, config.ReportInterval);
  if (key == kSpoolMaxBytes) return yamlInterval(value, config.SpoolMaxBytes);
  // Unknown keys end up here; the caller has already noted them.
  return {};
}

}  // namespace

base::Status decodeJsonConfig(std::string_view text, Config& config,
                              std::vector<std::string>& unknown_keys) {
  auto json = base::ParseJson(text);
  if (!json) return base::Fail(json.error());
  if (json->is_object()) {
    for (auto it = json->begin(); it != json->end(); ++it) {
      // Case is ignored, so "TOKEN" is not reported here; the YAML side compares exactly and would
      // report it.
      auto matches = [&](std::string_view known) { return base::EqualFold(it.key(), known); };
      if (std::none_of(std::begin(kKnownKeys), std::end(kKnownKeys), matches)) {
        noteUnknown(it.key(), unknown_keys);
      }
    }
  }
  base::FieldReader reader(*json);
  reader.Text(kPlatformURL, config.PlatformURL);
  reader.Text(kToken, config.Token);
  reader.Text(kLogLevel, config.LogLevel);
  reader.Int(kHeartbeatInterval, config.HeartbeatInterval);
  reader.Int(kReportInterval, config.ReportInterval);
  reader.Int(kSpoolMaxBytes, config.SpoolMaxBytes);
  return reader.status();
}

base::Status decodeYamlConfig(std::string_view text, Config& config,
                              std::vector<std::string>& unknown_keys) {
  YAML::Node root;
  // yaml-cpp throws on a syntax error; it is turned into a Status here, like the other failures.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1,
                                    e.mark.column + 1, e.msg.c_str()));
  }
  if (root.IsNull()) return {};  // an empty document sets nothing
  if (!root.IsMap()) return base::Fail(yamlTypeError(root, "the configuration"));
  for (const auto& member : root) {
    // A key that is itself a list or map cannot name a setting and is passed over without a note.
    if (!member.first.IsScalar()) continue;
    const std::string& key = member.first.Scalar();
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) == std::end(kKnownKeys)) {
      noteUnknown(key, unknown_keys);
    }
    // Members are applied in turn, and the first bad value ends the decoding.
    if (auto set = yamlField(key, member.second, config); !set) return set;
  }
  return {};
}

}  // namespace tolvanic::config
