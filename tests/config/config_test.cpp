/*
 * Checks LoadConfig and WriteExampleConfig on real files in a fresh temporary directory. The
 * loading tests are mostly tables: a row gives file name and content, the loop writes the file,
 * loads it, and compares fields, error text or warnings. The extension selects JSON or YAML, and
 * other names accept either format. Warnings go to standard error, so captureStderr redirects the
 * descriptor around the load. The writing tests check exact bytes, file modes and a reload of the
 * written file.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::config {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::TempDir;

// Runs fn with standard error pointed at a file and returns what it wrote there.
template <class Fn>
std::string captureStderr(TempDir& dir, Fn fn) {
  std::string path = dir.Path("stderr.txt");
  // O_TRUNC empties the file on a second capture in the same directory, so the text returned comes
  // from this run of fn alone.
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The duplicate has to be taken before dup2 replaces descriptor 2, since it is the way back to
  // the original standard error.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  // Redirecting the descriptor catches output whichever stream or call writes it. A failed ASSERT
  // inside a lambda passed as fn returns from that lambda alone, so the restore below still runs.
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return ReadFile(path);
}

// Changes the working directory for the lifetime of the object, which lets relative config paths
// be tested. The working directory belongs to the whole process, so the destructor has to put it
// back for the tests that follow.
class ChangeDir {
 public:
  // The initializer records the old directory before the body calls chdir. With a null buffer and
  // size 0, getcwd allocates the result with malloc.
  explicit ChangeDir(const std::string& dir) : old_(getcwd(nullptr, 0)) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ChangeDir() {
    EXPECT_EQ(::chdir(old_), 0);
    free(old_);
  }

 private:
  // Owned by this object and released with free, to match the malloc inside getcwd.
  char* old_;
};

// Holds the same two settings as kYaml, so both can be compared with one expected Config.
constexpr char kJson[] = R"({"platform_url": "https://p.example", "token": "tok"})";
// Block-style YAML that does not parse as JSON. Under a .json name it must fail, and under a name
// without an extension it shows that YAML is accepted too.
constexpr char kYaml[] = "platform_url: https://p.example\ntoken: tok\n";

TEST(LoadConfig, ReadsEachFormatByExtension) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string content;
    Config want;
  };
  // Fields not named here keep Config's own defaults, so comparing with base also checks that the
  // loader leaves unset keys at those defaults.
  Config base{.PlatformURL = "https://p.example", .Token = "tok"};
  // Several rows pin number handling: 30.9 is cut to 30, 0x1f is 31, 1_000 and 1e3 are both 1000.
  // A value of zero or less, such as -2.5 cut to -2, gives the default. In the last row the number
  // 5 is a type error for JSON text, yet YAML takes it as the text "5".
  const Case cases[] = {
      {"json", "config.json", kJson, base},
      {"yaml", "config.yaml", kYaml, base},
      {"upper-case YML is YAML", "config.YML", kYaml, base},
      {"upper-case JSON is JSON", "config.JSON", kJson, base},
      {"no extension takes YAML", "config", kYaml, base},
      {"no extension takes JSON", "config", kJson, base},
      {"dot before the last slash is no extension", "app.d/config", kYaml, base},
      {"other extension takes YAML", "settings.conf", kYaml, base},
      {"all keys, json",
       "all.json",
       R"({"platform_url":"u","token":"t","log_level":"debug","heartbeat_interval_seconds":5,)"
       R"("report_interval_seconds":-7})",
       {.PlatformURL = "u",
        .Token = "t",
        .LogLevel = "debug",
        .HeartbeatInterval = 5,
        .ReportInterval = 60}},  // -7 could never work: the default
      {"json keys without regard to case",
       "c.json",
       R"({"PLATFORM_URL": "u", "Token": "t", "Heartbeat_Interval_Seconds": 0})",
       {.PlatformURL = "u", .Token = "t", .HeartbeatInterval = 30}},  // 0: the default
      {"json null keeps defaults",
       "c.json",
       R"({"platform_url":"u","token":"t","log_level":null,"heartbeat_interval_seconds":null})",
       {.PlatformURL = "u", .Token = "t"}},
      {"json unknown keys ignored",
       "c.json",
       R"({"platform_url":"u","token":"t","x":[1]})",
       {.PlatformURL = "u", .Token = "t"}},
      {"yaml scalars are texts as written",
       "c.yml",
       "platform_url: u\ntoken: 12345\n",
       {.PlatformURL = "u", .Token = "12345"}},
      {"yaml quoted null is a text",
       "c.yml",
       "platform_url: u\ntoken: 'null'\n",
       {.PlatformURL = "u", .Token = "null"}},
      {"yaml null keeps defaults",
       "c.yml",
       "platform_url: u\ntoken: t\nlog_level: ~\nheartbeat_interval_seconds: null\n"
       "report_interval_seconds:\n",
       {.PlatformURL = "u", .Token = "t"}},
      {"yaml fraction cut",
       "c.yml",
       "platform_url: u\ntoken: t\nheartbeat_interval_seconds: 30.9\n"
       "report_interval_seconds: -2.5\n",
       {.PlatformURL = "u", .Token = "t", .HeartbeatInterval = 30, .ReportInterval = 60}},
      {"yaml integer forms",
       "c.yml",
       "platform_url: u\ntoken: t\nheartbeat_interval_seconds: 0x1f\n"
       "report_interval_seconds: 1_000\n",
       {.PlatformURL = "u", .Token = "t", .HeartbeatInterval = 31, .ReportInterval = 1000}},
      {"yaml exponent",
       "c.yml",
       "platform_url: u\ntoken: t\nreport_interval_seconds: 1e3\n",
       {.PlatformURL = "u", .Token = "t", .ReportInterval = 1000}},
      {"yaml first document only",
       "c.yml",
       "platform_url: u\ntoken: t\n---\ntoken: other\n",
       {.PlatformURL = "u", .Token = "t"}},
      {"json type error then yaml",
       "cfg",
       R"({"platform_url": 5, "token": "t"})",
       {.PlatformURL = "5", .Token = "t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Mode 0600 keeps the permission warning out of these cases.
    std::string path = dir.WriteFile(c.file, c.content, 0600);
    auto got = LoadConfig(path);
    ASSERT_OK(got);
    EXPECT_EQ(got->PlatformURL, c.want.PlatformURL);
    EXPECT_EQ(got->Token, c.want.Token);
    EXPECT_EQ(got->LogLevel, c.want.LogLevel);
    EXPECT_EQ(got->HeartbeatInterval, c.want.HeartbeatInterval);
    EXPECT_EQ(got->ReportInterval, c.want.ReportInterval);
    // ConfigPath is compared with the path passed in, because the temporary directory is not known
    // when the table is built.
    EXPECT_EQ(got->ConfigPath, path);
  }
}

TEST(LoadConfig, Failures) {
  struct Case {
    std::string_view name;
    std::string file;
    std::optional<std::string> content;  // nullopt: no file
    // The whole message ({path} stands for the file's path), or its beginning when it ends
    // in ": ".
    std::string want;
  };
  // YAML numbers are more lenient than JSON ones: 30.0 and 3e1 are errors in JSON, while the YAML
  // equivalents load. Quoted intervals fail in both. An empty .json file is a syntax error, but
  // empty YAML and a JSON null both decode to no settings and fail later, on the missing
  // platform_url. When both keys are absent, platform_url is the one reported.
  const Case cases[] = {
      {"missing file", "config.json", std::nullopt,
       "cannot access config file: stat {path}: no such file or directory"},
      {"path through a file", "file/config.json", std::nullopt,
       "cannot access config file: stat {path}: not a directory"},
      {"a directory", "dir.json", std::nullopt,
       "cannot read config file: read {path}: is a directory"},
      {"yaml syntax", "c.yaml", "platform_url: [u\n", "invalid YAML config: yaml: "},
      {"yaml in a json file", "c.json", kYaml, "invalid JSON config: json: "},
      {"empty json file", "c.json", "", "invalid JSON config: "},
      {"json with text after the value", "c.json", std::string(kJson) + " {}",
       "invalid JSON config: "},
      {"json not an object", "c.json", "[1]", "invalid JSON config: "},
      {"json fraction", "c.json",
       R"({"platform_url":"u","token":"t","report_interval_seconds":30.0})",
       "invalid JSON config: "},
      {"json exponent", "c.json",
       R"({"platform_url":"u","token":"t","report_interval_seconds":3e1})",
       "invalid JSON config: "},
      {"json over int64", "c.json",
       R"({"platform_url":"u","token":"t","report_interval_seconds":9223372036854775808})",
       "invalid JSON config: "},
      {"json quoted interval", "c.json",
       R"({"platform_url":"u","token":"t","heartbeat_interval_seconds":"30"})",
       "invalid JSON config: "},
      {"json number for text", "c.json", R"({"platform_url":1,"token":"t"})",
       "invalid JSON config: "},
      {"yaml quoted interval", "c.yaml",
       "platform_url: u\ntoken: t\nheartbeat_interval_seconds: \"30\"\n",
       "invalid YAML config: yaml: line 3: cannot unmarshal !!str `30` into int64"},
      {"yaml boolean interval", "c.yaml",
       "platform_url: u\ntoken: t\nheartbeat_interval_seconds: true\n",
       "invalid YAML config: yaml: line 3: cannot unmarshal !!bool `true` into int64"},
      {"yaml list interval", "c.yaml", "platform_url: u\ntoken: t\nreport_interval_seconds: [1]\n",
       "invalid YAML config: yaml: line 3: cannot unmarshal !!seq into int64"},
      {"yaml map interval", "c.yaml",
       "platform_url: u\ntoken: t\nreport_interval_seconds: {a: 1}\n",
       "invalid YAML config: yaml: line 3: cannot unmarshal !!map into int64"},
      {"yaml interval over int64", "c.yaml",
       "platform_url: u\ntoken: t\nreport_interval_seconds: 1e19\n", "invalid YAML config: "},
      {"yaml list for text", "c.yaml", "platform_url: [a]\ntoken: t\n", "invalid YAML config: "},
      {"yaml scalar document", "c.yaml", "just some words here\n",
       "invalid YAML config: yaml: line 1: cannot unmarshal !!str `just so...` into the "
       "configuration"},
      {"neither format", "config", "{ \"platform_url\": [\n",
       "config file is neither valid JSON nor YAML"},
      {"quoted interval in both", "config",
       R"({"platform_url":"u","token":"t","heartbeat_interval_seconds":"30"})",
       "config file is neither valid JSON nor YAML"},
      {"empty file without extension", "config", "", "platform_url is required in config"},
      {"empty yaml", "c.yml", "", "platform_url is required in config"},
      {"json null document", "c.json", "null", "platform_url is required in config"},
      {"neither key", "c.json", "{}", "platform_url is required in config"},
      {"empty platform", "c.json", R"({"platform_url":"","token":"t"})",
       "platform_url is required in config"},
      {"no token", "c.json", R"({"platform_url":"u"})", "token is required in config"},
      {"yaml keys are exact", "c.yaml", "PLATFORM_URL: u\ntoken: t\n",
       "platform_url is required in config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path(c.file);
    // An absent optional writes nothing, while an empty string still creates an empty file. The
    // two lead to different errors.
    if (c.content) dir.WriteFile(c.file, *c.content, 0600);
    // This setup is selected by the row's name, so renaming the row means changing the comparison
    // as well. A regular file named "file" makes the system report "not a directory" for anything
    // below it.
    if (c.name == "path through a file") dir.WriteFile("file", "x", 0600);
    if (c.name == "a directory") dir.MakeDir(c.file, 0700);
    auto got = LoadConfig(path);
    ASSERT_FALSE(got.has_value());
    std::string want = c.want;
    // The 6 is the length of "{path}". One replacement is enough, because no row uses the
    // placeholder twice.
    if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    // A trailing ": " marks rows where the detail after it is left open, so the table does not
    // depend on the parser's exact wording. The other rows must match in full.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

TEST(LoadConfig, KeepsTheCauseOfDecodingErrors) {
  TempDir dir;
  // A lone brace is a JSON syntax error, which gives the outer message an inner error to wrap.
  auto got = LoadConfig(dir.WriteFile("c.json", "{", 0600));
  ASSERT_FALSE(got.has_value());
  // Must stop the test on null, because the next line reads through the pointer.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().message(), "invalid JSON config: " + got.error().cause()->message());
}

TEST(LoadConfig, StatePathIsBesideTheConfigFile) {
  struct Case {
    std::string path;
    std::string want;  // relative to the temp dir, or as it is when relative
  };
  // The state path is tidied while ConfigPath stays as written:
  // "etc//tolvanic-client/./config.yaml" gives "etc/tolvanic-client/state.json", and "x/.."
  // cancels out. A relative config path gives a relative state path, with no leading "./".
  const Case cases[] = {
      {"{dir}/etc/tolvanic-client/config.json", "{dir}/etc/tolvanic-client/state.json"},
      {"{dir}/etc//tolvanic-client/./config.yaml", "{dir}/etc/tolvanic-client/state.json"},
      {"{dir}/etc/x/../tolvanic-client/config.json", "{dir}/etc/tolvanic-client/state.json"},
      {"config.json", "state.json"},
      {"./config.json", "state.json"},
      {"etc/tolvanic-client/config.json", "etc/tolvanic-client/state.json"},
  };
  TempDir dir;
  dir.WriteFile("config.json", kJson, 0600);
  dir.WriteFile("etc/tolvanic-client/config.json", kJson, 0600);
  dir.WriteFile("etc/tolvanic-client/config.yaml", kYaml, 0600);
  // The directory has to exist, because the system resolves "etc/x/.." component by component when
  // the file is opened.
  dir.MakeDir("etc/x");
  // Declared after dir so that it is destroyed first: the process leaves the temporary directory
  // before dir goes away.
  ChangeDir cwd(dir.path());
  // Replaces the five characters of "{dir}" at the start with the real directory. Relative texts
  // pass through unchanged, which lets the same helper serve inputs and expected values.
  auto expand = [&](std::string text) {
    if (text.starts_with("{dir}")) text.replace(0, 5, dir.path());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = LoadConfig(expand(c.path));
    ASSERT_OK(got);
    EXPECT_EQ(got->StatePath, expand(c.want));
    EXPECT_EQ(got->ConfigPath, expand(c.path));
  }
}

TEST(LoadConfig, WarnsAboutPermissionsOthersCanRead) {
  // An empty want means that nothing may be printed. Otherwise it holds the octal digits shown in
  // the warning.
  struct Case {
    mode_t mode;
    std::string want;
  };
  // Read permission for group (040) or others (004) triggers the warning. Mode 0620 gives the
  // group write access without read access and prints nothing.
  const Case cases[] = {{0640, "640"}, {0604, "604"}, {0644, "644"}, {0600, ""}, {0620, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    std::string path = dir.WriteFile("config.json", kJson, c.mode);
    // The load is expected to succeed even with loose permissions: the warning does not turn into
    // an error.
    std::string err = captureStderr(dir, [&] { EXPECT_OK(LoadConfig(path)); });
    std::string want;
    if (!c.want.empty()) {
      want = "WARNING: config file " + path + " has loose permissions (" + c.want +
             "). Run: chmod 600 " + path + "\n";
    }
    EXPECT_EQ(err, want);
  }
}

TEST(LoadConfig, WarnsAboutUnknownKeysAndUnusableIntervals) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string content;
    std::string want_stderr;
    int64_t heartbeat;
    int64_t report;
  };
  // One text serves the JSON row and the YAML row, which ties both formats to the same wording.
  const std::string unknown = "WARNING: config: unknown key \"heartbeat_interval\" ignored\n";
  // The interval printed is the value after cutting, so 0.5 is reported as 0. JSON keys ignore
  // case, so "TOKEN" is known, while YAML's "Token" is not. A repeated unknown key gives one line,
  // and a newline inside a key is printed escaped, which keeps the warning on a single line.
  const Case cases[] = {
      {"json zero heartbeat", "c.json",
       R"({"platform_url":"u","token":"t","heartbeat_interval_seconds":0})",
       "WARNING: config: heartbeat_interval_seconds is 0, must be positive; using 30\n", 30, 60},
      {"yaml negative report", "c.yaml", "platform_url: u\ntoken: t\nreport_interval_seconds: -5\n",
       "WARNING: config: report_interval_seconds is -5, must be positive; using 60\n", 30, 60},
      {"yaml fraction cut to zero", "c.yml",
       "platform_url: u\ntoken: t\nheartbeat_interval_seconds: 0.5\nreport_interval_seconds: -1\n",
       "WARNING: config: heartbeat_interval_seconds is 0, must be positive; using 30\n"
       "WARNING: config: report_interval_seconds is -1, must be positive; using 60\n",
       30, 60},
      {"positive intervals kept, no line", "c.json",
       R"({"platform_url":"u","token":"t","heartbeat_interval_seconds":1,"report_interval_seconds":2})",
       "", 1, 2},
      {"json misspelt key", "c.json", R"({"platform_url":"u","token":"t","heartbeat_interval":10})",
       unknown, 30, 60},
      {"yaml misspelt key", "c.yml", "platform_url: u\ntoken: t\nheartbeat_interval: 10\n", unknown,
       30, 60},
      {"json key case is not unknown", "c.json", R"({"Platform_URL":"u","TOKEN":"t"})", "", 30, 60},
      {"yaml keys are exact", "c.yml", "platform_url: u\ntoken: t\nToken: x\n",
       "WARNING: config: unknown key \"Token\" ignored\n", 30, 60},
      {"each unknown key once, quoted", "c.json",
       R"({"platform_url":"u","token":"t","a\nb":1,"a\nb":2,"x":null})",
       "WARNING: config: unknown key \"a\\nb\" ignored\nWARNING: config: unknown key \"x\" "
       "ignored\n",
       30, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.WriteFile(c.file, c.content, 0600);
    // Carries the result out of the lambda. ASSERT_OK in there leaves just the lambda, so the test
    // must check that got is set before reading it.
    std::optional<Config> got;
    std::string err = captureStderr(dir, [&] {
      auto loaded = LoadConfig(path);
      ASSERT_OK(loaded);
      got = *loaded;
    });
    // Comparing the whole output also catches extra lines, for instance a warning about a usable
    // interval.
    EXPECT_EQ(err, c.want_stderr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->HeartbeatInterval, c.heartbeat);
    EXPECT_EQ(got->ReportInterval, c.report);
  }
}

TEST(WriteExampleConfig, WritesTheSevenLines) {
  TempDir dir;
  std::string path = dir.Path("config.json");
  ASSERT_OK(WriteExampleConfig(path, "https://p.example/<x>&", "tok\"en"));
  // The exact text fixes the alphabetical key order, the two-space indent and the absence of a
  // final newline.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"heartbeat_interval_seconds\": 30,\n"
            "  \"log_level\": \"info\",\n"
            "  \"platform_url\": \"https://p.example/\\u003cx\\u003e\\u0026\",\n"
            "  \"report_interval_seconds\": 60,\n"
            "  \"token\": \"tok\\\"en\"\n"
            "}");
  EXPECT_EQ(FileMode(path), 0600);

  // Reading the file back shows that the escapes decode to the original characters.
  auto loaded = LoadConfig(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->PlatformURL, "https://p.example/<x>&");
  EXPECT_EQ(loaded->Token, "tok\"en");
}

TEST(WriteExampleConfig, RewritesAnExistingFileForItsOwnerOnly) {
  struct Case {
    mode_t mode;
    int want;
  };
  // The token must not stay readable by others; an owner-only file keeps its mode.
  const Case cases[] = {{0644, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}};
  // Mode 0400 has no write bit even for the owner, yet the rewrite is expected to succeed and
  // leave that mode in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    // The 500 old bytes are longer than the new content, so a write without truncation would leave
    // x's after the closing brace and fail the ends_with check.
    std::string path = dir.WriteFile("config.json", std::string(500, 'x'), c.mode);
    ASSERT_OK(WriteExampleConfig(path, "u", "t"));
    EXPECT_EQ(FileMode(path), c.want);
    std::string text = ReadFile(path);
    EXPECT_TRUE(text.starts_with("{\n") && text.ends_with("\"t\"\n}")) << text;
  }
}

TEST(WriteExampleConfig, ReportsTheSystemError) {
  TempDir dir;
  // The parent directory does not exist, and the expected error shows that the writer does not
  // create it.
  std::string path = dir.Path("missing/config.json");
  auto got = WriteExampleConfig(path, "u", "t");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace tolvanic::config
