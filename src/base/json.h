// JSON as the agent writes and reads it. The writer is exact: keys in the order written,
// HTML-safe escapes, U+FFFD for invalid UTF-8, shortest floats with a fixed exponent rule,
// compact or indented by two blanks. The reader parses with nlohmann/json and maps members
// to fields: exact key or else without regard to case, wrong JSON type fails the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tolvanic::base {

// Builds one JSON text. Values are appended in order; Finish returns the text or the first
// error (a NaN or infinite number fails the whole encoding).
class JsonWriter {
 public:
  // indent 0 writes compact JSON; 2 writes one member per line, indented by two blanks.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a member name; the next value call writes its value.
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();

  // Writes a member: the key and its value, a string, an integer, a double or a bool.
  template <class T>
  void Member(std::string_view key, const T& value) {
    Key(key);
    write(value);
  }
  // Writes the member only when its value is set: left out when it is an empty string, a zero
  // number or false.
  template <class T>
  void MemberUnlessEmpty(std::string_view key, const T& value) {
    if (!isEmpty(value)) Member(key, value);
  }

  // Returns the text, or the first encoding error. No final newline is written.
  Result<std::string> Finish();

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline();

  template <class T>
  void write(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      Bool(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      String(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      Double(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      Int(value);
    } else {
      static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "not a JSON scalar");
      Uint(value);
    }
  }
  template <class T>
  static bool isEmpty(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(value).empty();
    } else {
      return value == T{};
    }
  }

  int indent_;
  std::string out_;
  std::vector<int> counts_;  // members or elements written per open container
  bool after_key_ = false;
  std::string error_;
};

// Appends the text as a JSON string (quotes included) with the agent's escapes.
void AppendJsonString(std::string& out, std::string_view text);
// Appends the shortest form of a finite double; returns false for NaN or infinity.
bool AppendJsonNumber(std::string& out, double value);

// Parsed JSON with members in document order.
using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this fail to parse ("exceeded max depth"), so that
// nothing that walks a parsed value recursively can run out of stack on outside data.
inline constexpr size_t kMaxJsonDepth = 10000;

// Parses a file's contents: exactly one JSON value (surrounding white space allowed). An
// object is built in time linear in its members; a key given twice keeps its first place and
// takes the later value.
Result<Json> ParseJson(std::string_view text);
// Parses a reply read as a stream: the first JSON value counts; what follows is not looked at.
Result<Json> ParseJsonStream(std::string_view text);

// Writes a parsed value back with the agent's writer, object keys in byte order.
void WriteJsonValue(JsonWriter& writer, const Json& value);

// Reads the members of one JSON object into fields. A member matches a field whose key equals
// it exactly or else without regard to letter case; with several matching members the last
// in document order counts. Absent or null leaves the field as it is. A wrong JSON type leaves
// the field as it is and is remembered; status() gives the first such failure, after every
// other field was filled. A value that is neither an object nor null fails at once.
class FieldReader {
 public:
  explicit FieldReader(const Json& value);

  void Text(std::string_view key, std::string& out);
  // Takes only integer literals inside the signed 64-bit range (no fraction, no exponent).
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  // Returns the member's value, or nullptr when absent or null.
  const Json* Find(std::string_view key) const;
  // Records a failure found by the caller (the first one is kept).
  void Fail(Error error);

  const Status& status() const { return status_; }

 private:
  const Json& value_;
  Status status_;
};

// Returns the JSON type name used in decoding errors ("string", "number", "object" ...).
std::string JsonTypeName(const Json& value);

}  // namespace tolvanic::base
