#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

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

// Builds the parsed value from the parser's events, as nlohmann's own builder does (a key
// given twice keeps its first place and takes the later value), with three differences:
// nesting deeper than kMaxJsonDepth stops the parse; the members of a large object are found
// through an index, so an object of n members is built in O(n), not O(n^2); and no value is
// ever copied. The last matters for deep input: an object's members are pairs with a const
// key, which a growing vector copies rather than moves, and copying a value recurses once
// per level of nesting. So an open object gathers its members in a buffer of movable pairs
// and takes them, into room reserved for exactly that many, when it closes.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(size_t) { return open(Json::value_t::object); }
  bool start_array(size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name);
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = parseMessage(e);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  using Members = std::vector<std::pair<std::string, Json>>;
  // Hashes and compares members of one object by their position.
  struct ByKey {
    const Members* members;
    const std::string& key(size_t i) const { return (*members)[i].first; }
    size_t operator()(size_t i) const { return std::hash<std::string>{}(key(i)); }
    bool operator()(size_t a, size_t b) const { return key(a) == key(b); }
  };
  using Index = std::unordered_set<size_t, ByKey, ByKey>;
  struct Container {
    Json* value;
    // An object's members until it closes; the buffer sits on the heap so that its address,
    // which the index holds, stays put while the stack of open containers grows.
    std::unique_ptr<Members> members;
    std::unique_ptr<Index> index;  // made once the object has kIndexFrom members
  };
  // Below this many members a linear search is cheaper than an index.
  static constexpr size_t kIndexFrom = 32;

  template <class V>
  bool put(V&& value) {
    place(std::forward<V>(value));
    return true;
  }
  template <class V>
  Json* place(V&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      parent->get_ref<Json::array_t&>().emplace_back(std::forward<V>(value));
      return &parent->back();
    }
    *member_ = Json(std::forward<V>(value));
    return member_;
  }
  bool open(Json::value_t type) {
    if (open_.size() >= kMaxJsonDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    Container& top = open_.emplace_back(Container{place(type), nullptr, nullptr});
    if (type == Json::value_t::object) top.members = std::make_unique<Members>();
    return true;
  }
  bool close() {
    Container& top = open_.back();
    if (top.members) {
      auto& object = top.value->get_ref<Json::object_t&>();
      object.reserve(top.members->size());
      for (auto& [name, value] : *top.members)
        object.emplace_back(std::move(name), std::move(value));
    }
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Container> open_;
  Json* member_ = nullptr;  // where the value of the last key goes
  std::string error_;
};

bool TreeBuilder::key(Json::string_t& name) {
  Container& top = open_.back();
  Members& members = *top.members;
  if (!top.index && members.size() < kIndexFrom) {
    for (auto& [existing, value] : members) {
      if (existing == name) {
        member_ = &value;
        return true;
      }
    }
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  if (!top.index) {
    top.index = std::make_unique<Index>(members.size() * 2, ByKey{&members}, ByKey{&members});
    for (size_t i = 0; i < members.size(); ++i) top.index->insert(i);
  }
  // Added first so the index can compare it; taken back out when the key was there already.
  members.emplace_back(std::move(name), nullptr);
  auto [at, added] = top.index->insert(members.size() - 1);
  if (!added) members.pop_back();
  member_ = &members[*at].second;
  return true;
}

Result<Json> parse(std::string_view text, bool whole) {
  Json value;
  TreeBuilder builder(value);
  try {
    // Not whole: the first value counts and what follows is left unread.
    if (Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                        whole)) {
      return value;
    }
  } catch (const std::exception& e) {
    return Fail(parseMessage(e));
  }
  return Fail(builder.error());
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

Result<Json> ParseJson(std::string_view text) { return parse(text, true); }

Result<Json> ParseJsonStream(std::string_view text) { return parse(text, false); }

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
