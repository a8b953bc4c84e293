/*
 * Keeps one small record on disk as a JSON object, written whole and read back whole. Saving and
 * loading name the same three keys, so a renamed key must change in both. Saving and the sweep for
 * leftovers pass one temporary prefix, which ties them together likewise.
 */
#include "config/state.h"

#include <cerrno>

#include "base/file.h"
#include "base/json.h"
#include "base/stale_temps.h"

namespace tolvanic::config {
namespace {

constexpr std::string_view kTempPrefix = ".state-";

}  // namespace

base::Status SaveState(const std::string& path, const State& state) {
  base::JsonWriter writer(2);
  writer.BeginObject();
  writer.Member("server_id", state.ServerID);
  writer.Member("session_token", state.SessionToken);
  writer.MemberUnlessEmpty("registered_at", state.RegisteredAt);
  writer.EndObject();
  auto text = writer.Finish();
  if (!text) return base::Fail(text.error());
  return base::ReplaceFile(
      path, *text, {.temp_prefix = kTempPrefix, .mode = 0600, .keep_mode = true, .sync = true});
}

int RemoveStaleStateTemps(const std::string& path) {
  return base::RemoveStaleTemps(path, kTempPrefix);
}

base::Result<State> LoadState(const std::string& path) {
  int err = 0;
  auto text = base::ReadFile(path, {}, &err);
  if (!text) {
    // Only ENOENT means there is no state yet; a permission error is passed on rather than taken
    // for an unregistered host.
    if (err == ENOENT) return State{};
    return base::Fail(text.error());
  }
  auto json = base::ParseJson(*text);
  if (!json) return base::Fail(json.error());
  State state;
  base::FieldReader reader(*json);
  reader.Text("server_id", state.ServerID);
  reader.Text("session_token", state.SessionToken);
  reader.Text("registered_at", state.RegisteredAt);
  if (!reader.status()) return base::Fail(reader.status().error());
  return state;
}

}  // namespace tolvanic::config
