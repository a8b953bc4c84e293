/*
 * Tests how the agent's State is saved to and loaded from state.json, and how temporary files left
 * by an interrupted save are cleared. Saving is checked byte for byte and then by loading the file
 * again through expectState. The replacement tests look at the mode and the directory listing as
 * well, because a save goes through a rename. Loading treats a missing file as an empty State but
 * reports an empty or malformed one as an error.
 */
#include "config/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::config {
namespace {

using testing::IsOnlyFile;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;

// Expects a loaded state, equal to `want` field by field.
void expectState(const base::Result<State>& got, const State& want) {
  // Stops before the dereferences below when loading failed. It returns from this helper alone, so
  // the calling test goes on to its next case.
  ASSERT_OK(got);
  EXPECT_EQ(got->ServerID, want.ServerID);
  EXPECT_EQ(got->SessionToken, want.SessionToken);
  EXPECT_EQ(got->RegisteredAt, want.RegisteredAt);
}

TEST(SaveState, WritesIndentedJsonInFieldOrder) {
  struct Case {
    std::string_view name;
    State state;
    std::string want;
  };
  // An empty RegisteredAt drops its key, while the other two fields are written even when empty.
  // The empty State therefore still has two keys.
  const Case cases[] = {
      {"registered_at omitted when empty",
       {.ServerID = "srv-1", .SessionToken = "sess"},
       "{\n  \"server_id\": \"srv-1\",\n  \"session_token\": \"sess\"\n}"},
      {"all three",
       {.ServerID = "srv-1", .SessionToken = "sess", .RegisteredAt = "2025-03-01T12:00:00Z"},
       "{\n  \"server_id\": \"srv-1\",\n  \"session_token\": \"sess\",\n"
       "  \"registered_at\": \"2025-03-01T12:00:00Z\"\n}"},
      {"empty identity keeps both keys",
       {},
       "{\n  \"server_id\": \"\",\n  \"session_token\": \"\"\n}"},
      {"escapes",
       {.ServerID = "<a>&\"", .SessionToken = "\n"},
       "{\n  \"server_id\": \"\\u003ca\\u003e\\u0026\\\"\",\n  \"session_token\": \"\\n\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path("state.json");
    ASSERT_OK(SaveState(path, c.state));
    EXPECT_EQ(ReadFile(path), c.want);
    expectState(LoadState(path), c.state);
  }
}

TEST(SaveState, ReplacesTheFileWholeAndKeepsItsMode) {
  struct Case {
    std::optional<mode_t> existing;  // nullopt: no file yet
    int want_mode;
  };
  // A new file gets 0600. An existing file keeps its mode, even the wider 0644, unlike the example
  // config, which is narrowed to its owner.
  const Case cases[] = {{std::nullopt, 0600}, {0644, 0644}, {0600, 0600}, {0640, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_mode);
    TempDir dir;
    std::string path = dir.Path("state.json");
    // The old content is far longer than the new, so remains of it would show up if the file were
    // not replaced whole.
    if (c.existing) dir.WriteFile("state.json", std::string(4096, 'x'), *c.existing);
    ASSERT_OK(SaveState(path, {.ServerID = "a", .SessionToken = "b"}));
    EXPECT_TRUE(
        IsOnlyFile(path, "{\n  \"server_id\": \"a\",\n  \"session_token\": \"b\"\n}", c.want_mode));
  }
}

TEST(SaveState, FailureLeavesTheDirectoryAsItWas) {
  TempDir dir;
  // A directory in the file's place makes the final rename fail.
  dir.WriteFile("state.json/keep", "old", 0600);
  auto got = SaveState(dir.Path("state.json"), {.ServerID = "a", .SessionToken = "b"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("rename ")) << got.error().message();
  // The listing holds nothing but the directory that was there before, so the failed save left no
  // temporary file beside it.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(ReadFile(dir.Path("state.json/keep")), "old");

  // A missing parent directory is reported rather than created.
  auto missing = SaveState(dir.Path("nodir/state.json"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().ends_with(": no such file or directory"))
      << missing.error().message();
}

TEST(RemoveStaleStateTemps, RemovesWhatAKilledSaveLeaves) {
  TempDir dir;
  const std::string path = dir.WriteFile("state.json", R"({"server_id":"a"})", 0600);
  dir.WriteFile(".state-2718281828.tmp", "{", 0600);
  // This name also starts with a dot and ends in .tmp, but lacks the ".state-" beginning. It has
  // to survive, which is why the count below is 1 and not 2.
  dir.WriteFile(".tasks-1.tmp", "{", 0600);
  EXPECT_EQ(RemoveStaleStateTemps(path), 1);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{".tasks-1.tmp", "state.json"}));
}

TEST(LoadState, ReadsWhatItCan) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // nullopt: no file
    State want;
  };
  // Missing keys and null members both leave the field empty, so a loaded State may be incomplete
  // and callers cannot take a successful load as proof of an identity.
  const Case cases[] = {
      {"missing file gives an empty state", std::nullopt, {}},
      {"null gives an empty state", "null", {}},
      {"only server_id", R"({"server_id": "s"})", {.ServerID = "s"}},
      {"keys without regard to case",
       R"({"SERVER_ID": "s", "Session_Token": "t"})",
       {.ServerID = "s", .SessionToken = "t"}},
      {"null members stay empty",
       R"({"server_id": null, "session_token": "t"})",
       {.SessionToken = "t"}},
      {"other keys ignored", R"({"server_id": "s", "extra": [1, {"a": 2}]})", {.ServerID = "s"}},
      {"registered_at read",
       R"({"registered_at": "2025-03-01T12:00:00Z"})",
       {.RegisteredAt = "2025-03-01T12:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path("state.json");
    // Without content no file is created, which is the missing-file case. An empty string would be
    // a decoding error instead.
    if (c.content) dir.WriteFile("state.json", *c.content, 0600);
    expectState(LoadState(path), c.want);
  }
}

TEST(LoadState, FailsOnUnreadableOrUndecodableFiles) {
  struct Case {
    std::string_view name;
    std::string content;
  };
  // Zero bytes are an error here although a missing file is not: a file that exists must hold one
  // complete JSON value.
  const Case cases[] = {
      {"empty file", ""},
      {"not json", "server_id: s"},
      {"not an object", R"(["s"])"},
      {"number for text", R"({"server_id": 5})"},
      {"text after the value", R"({"server_id": "s"} {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto got = LoadState(dir.WriteFile("state.json", c.content, 0600));
    EXPECT_FALSE(got.has_value());
  }

  TempDir dir;
  // A directory under the file's name exists but cannot be read as a file, so the failure is
  // reported by the read step and names the path.
  dir.MakeDir("state.json");
  auto got = LoadState(dir.Path("state.json"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + dir.Path("state.json") + ": is a directory");
}

}  // namespace
}  // namespace tolvanic::config
