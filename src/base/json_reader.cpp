#include <algorithm>
#include <limits>
#include <sstream>

#include "base/json.h"
#include "base/text.h"

namespace tolvanic::base {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; keep the rest.
std::string parseMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

Error typeError(const Json& value, std::string_view key, std::string_view type) {
  std::string what = JsonTypeName(value);
  if (value.is_number()) what = "number " + value.dump();
  return Error("json: cannot unmarshal " + what + " into field " + std::string(key) + " of type " +
               std::string(type));
}

}  // namespace

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(parseMessage(e));
  }
}

Result<Json> ParseJsonStream(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;  // reads the first value; what follows is left unread
    return value;
  } catch (const std::exception& e) {
    return Fail(parseMessage(e));
  }
}

void WriteJsonValue(JsonWriter& writer, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(it.key(), &it.value());
      }
      // Later duplicates win, like a map filled in document order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      writer.BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        writer.Key(members[i].first);
        WriteJsonValue(writer, *members[i].second);
      }
      writer.EndObject();
      break;
    }
    case Json::value_t::array:
      writer.BeginArray();
      for (const auto& element : value) WriteJsonValue(writer, element);
      writer.EndArray();
      break;
    case Json::value_t::string:
      writer.String(value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      writer.Bool(value.get<bool>());
      break;
    case Json::value_t::number_integer:
      writer.Int(value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      writer.Uint(value.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      writer.Double(value.get<double>());
      break;
    default:
      writer.Null();
      break;
  }
}

FieldReader::FieldReader(const Json& value) : value_(value) {
  if (!value.is_object() && !value.is_null()) {
    status_ = base::Fail("json: cannot unmarshal " + JsonTypeName(value) + " into an object");
  }
}

const Json* FieldReader::Find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

void FieldReader::Fail(Error error) {
  if (status_.has_value()) status_ = base::Fail(std::move(error));
}

void FieldReader::Text(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Fail(typeError(*v, key, "string"));
  out = v->get_ref<const std::string&>();
}

void FieldReader::Int(std::string_view key, int64_t& out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    Fail(typeError(*v, key, "int64"));
  }
}

void FieldReader::Bool(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
}

}  // namespace tolvanic::base
