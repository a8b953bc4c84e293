/*
 * Turns the command line into a checked Options value, or into an error that says what was wrong.
 * ParseOptions walks the arguments once, passing numeric values through parseInt for a range check
 * and storing text values as they are. The checks that concern several options, and the reading of
 * the token file, wait until the whole line has been seen, so the order of the options doesn't
 * matter to them. Nothing is kept between calls.
 */
#include "devplatform/options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace tolvanic::devplatform {
namespace {

// Accepts text only if the whole of it is a decimal integer within low and high, both inclusive.
// from_chars skips no white space and takes no plus sign, so " 5" and "+5" fail, as does an empty
// text.
base::Result<int64_t> parseInt(const std::string& option, const std::string& text, int64_t low,
                               int64_t high) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test catches a different input: ec is set for no digits or a number too large for
  // int64_t, and end stops early on trailing characters. For "30s", value is 30 but end points at
  // the "s", so the text is refused instead of being read as 30.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return base::Fail(base::Sprintf("invalid value %s for %s: want an integer from %lld to %lld",
                                    base::Quote(text).c_str(), option.c_str(),
                                    static_cast<long long>(low), static_cast<long long>(high)));
  }
  return value;
}

// Only the first line counts: a file that starts with a blank line fails as empty even if a token
// follows further down. Trimming also drops the carriage return that a file with CRLF line ends
// leaves behind after getline.
base::Result<std::string> readToken(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::PathError("open", path, errno));
  std::string line;
  std::getline(in, line);
  std::string token(base::TrimSpace(line));
  if (token.empty()) return base::Fail("token file " + path + " is empty");
  return token;
}

}  // namespace

// The text is one raw string literal, so it is printed exactly as laid out here, and the
// characters )" inside it would end it early. The defaults it quotes (20, 30 and 60) are written
// by hand and must follow the initial values in Options.
const char* Usage() {
  return R"(usage: tolvanic-devplatform --token-file FILE [options]

Plays the monitoring platform on 127.0.0.1 for trying the agent: registers agents, serves the
task set of a monitors file (custom commands signed for each agent), keeps the last heartbeats
and evidence in memory and shows them at http://127.0.0.1:PORT/ (JSON: /api/servers).

  --port N                  port to listen on; 0 (the default) picks a free one and prints it
  --token-file FILE         the server token agents must present (first line of FILE)
  --token TEXT              the same, given directly (visible to other local users in ps)
  --monitors FILE           task set: {"role": ..., "monitors": {KEY: MONITOR, ...},
                            "maintenance_active": false}; re-read whenever it changes.
                            A custom monitor that already has a "signature" keeps it.
  --cert FILE --key FILE    serve HTTPS with this certificate and private key (PEM)
  --keep N                  heartbeats and evidence messages kept per server (default 20)
  --heartbeat-interval S    interval put in the registration reply (default 30)
  --report-interval S       interval put in the registration reply (default 60)
  --threads N               threads answering requests (default: the library's, about
                            the processors); a fleet of hundreds of agents wants more
  --help                    print this text

Fault injection (for tests and demos; the admin endpoints have no authentication and answer
loopback clients only, which is all this development tool listens to):
  POST /admin/faults    {"endpoint": "register|tasks|heartbeat|evidence", "count": K,
                         "status": 503, "body": "...", "delay_ms": 2000, "cut": true}
                        the next K requests of the endpoint wait delay_ms, then are cut or
                        answered with status and body (a fault with only a delay is then
                        handled normally); a JSON list sets several faults at once.
                        "seconds": S instead of "count": every request for S seconds.
                        "kind" (alone, instead of status, body or cut) sends a broken reply:
                          hang              no answer; the connection stays open
                          reset_in_headers  part of the headers, then a TCP reset
                          reset_in_body     the headers and part of the body, then a reset
                          garbage           4 KiB of bytes that are not HTTP, then close
                          huge_body         a 100 MiB body
                          drip              a body of one byte every 100 ms
                          endless_chunked   a chunked body that never ends
                          gzip_bomb         about 1 MiB of gzip that unpacks to 1 GiB
                          redirect_loop     307 to the same URL
                          huge_header       a header line of 1 MiB
                          wrong_shape       JSON of the wrong shape (the next of ten)
                          many_monitors     register, tasks: a task set of 3000 monitors
  GET /admin/faults     the pending faults;  DELETE /admin/faults  removes them all

A fleet (tools/fleet, and the fleet view at /fleet):
  POST /admin/limits    {"served_rate": N, "register_rate": N}: above N heartbeats, evidence
                        and task fetches (or registrations) in a second, answer 429 with a
                        Retry-After that spreads the refused ones over the following seconds
                        at the same rate; 0 lifts a limit.  GET /admin/limits: the limits
  POST /admin/forget    forget every server, as a platform restarted with an empty store
  GET /api/fleet        requests per second by endpoint and answer, and per host name its
                        registrations and the evidence cycles received: a custom monitor
                        printing "fleet-cycle N" numbers them, so lost ones show;
                        ?record_only leaves the servers out, ?servers_only the record
)";
}

// When an option is repeated, the later value replaces the earlier one. An unknown option or a bad
// value ends parsing at once, even when --help came before it.
base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::string token_file;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Splits at the first equals sign only, so "--token=a=b" gives the name "--token" and the
    // value "a=b". The value is copied out before resize cuts the name down in place.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Help doesn't end the loop, so the arguments after it are still checked.
    if (name == "--help" || name == "-h") {
      options.Help = true;
      continue;
    }
    // An option that takes a value has to be listed here as well as in the chain below. Without
    // the entry it is rejected as unknown before the chain is reached.
    static constexpr const char* kWithValue[] = {
        "--port", "--token-file",         "--token",           "--monitors", "--cert", "--key",
        "--keep", "--heartbeat-interval", "--report-interval", "--threads"};
    if (std::ranges::find(kWithValue, name) == std::end(kWithValue)) {
      return base::Fail("unknown option " + base::Quote(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Fail("option " + name + " needs a value");
      // Takes the next argument whatever it looks like and steps over it. In "--port --keep", the
      // text "--keep" becomes the port's value and fails in parseInt.
      value = args[++i];
    }
    // Starts as a success, so the text options, which leave it alone, pass the check after the
    // chain. A numeric option overwrites it and stores its value only if parsing succeeded.
    base::Result<int64_t> number = 0;
    if (name == "--port") {
      number = parseInt(name, value, 0, 65535);
      if (number) options.Port = static_cast<int>(*number);
    } else if (name == "--keep") {
      number = parseInt(name, value, 1, 100000);
      if (number) options.Keep = static_cast<size_t>(*number);
    } else if (name == "--threads") {
      number = parseInt(name, value, 1, 1024);
      if (number) options.Threads = static_cast<size_t>(*number);
    } else if (name == "--heartbeat-interval") {
      number = parseInt(name, value, 1, 86400);
      if (number) options.HeartbeatInterval = *number;
    } else if (name == "--report-interval") {
      number = parseInt(name, value, 1, 86400);
      if (number) options.ReportInterval = *number;
    } else if (name == "--token-file") {
      token_file = value;
    } else if (name == "--token") {
      options.Token = value;
    } else if (name == "--monitors") {
      options.MonitorsPath = value;
    } else if (name == "--cert") {
      options.CertPath = value;
    } else {
      // Only --key can arrive here, because the list above has filtered out other names. A new
      // option added to the list without its own branch would end up in KeyPath.
      options.KeyPath = value;
    }
    if (!number) return base::Fail(number.error());
  }
  // Comes before the checks for required options, so that --help works without a token and doesn't
  // touch the token file.
  if (options.Help) return options;
  // The file is read after the loop, so --token-file wins over --token whichever comes first. An
  // empty name, as in "--token-file=", counts as not given.
  if (!token_file.empty()) {
    auto token = readToken(token_file);
    if (!token) return base::Fail(token.error());
    options.Token = *token;
  }
  if (options.Token.empty()) return base::Fail("a server token is required: --token-file FILE");
  // True when exactly one of the two paths is empty. Both empty means plain HTTP, and both set
  // means HTTPS.
  if (options.CertPath.empty() != options.KeyPath.empty()) {
    return base::Fail("--cert and --key go together");
  }
  return options;
}

}  // namespace tolvanic::devplatform
