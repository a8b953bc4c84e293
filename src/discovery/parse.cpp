#include <re2/re2.h>

#include <cmath>

#include "base/number.h"
#include "base/text.h"
#include "discovery/discovery_internal.h"

namespace tolvanic::discovery {
namespace {

// The whole output is trimmed, not each line, and then split at every line feed.
std::vector<std::string_view> lines(std::string_view output) {
  return base::Split(base::TrimSpace(output), '\n');
}

template <class T>
void append(List<T>& list, T row) {
  if (!list) list.emplace();
  list->push_back(std::move(row));
}

// Returns the whole text read as a finite decimal number, or 0.
double finiteOrZero(std::string_view text) {
  double value = base::ParseDecimal<double>(text).value_or(0);
  return std::isfinite(value) ? value : 0;
}

const RE2& portPattern() {
  static const RE2 pattern(R"((?:0\.0\.0\.0|\*):(\d+))");
  return pattern;
}

const RE2& processPattern() {
  static const RE2 pattern(R"re(users:\(\("([^"]+)")re");
  return pattern;
}

}  // namespace

List<DockerContainer> parseDocker(std::string_view output) {
  // The last container's ports piece may be empty: its final TAB is part of the row, so
  // only the other white space is trimmed off the whole output.
  size_t first = output.find_first_not_of(" \n\r\v\f");
  size_t last = output.find_last_not_of(" \n\r\v\f");
  output =
      first == std::string_view::npos ? std::string_view() : output.substr(first, last - first + 1);
  List<DockerContainer> list;
  for (std::string_view line : base::Split(output, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string_view> pieces = base::Split(line, '\t');
    if (pieces.size() < 4) continue;
    append(list, DockerContainer{std::string(pieces[0]), std::string(pieces[1]),
                                 std::string(pieces[2]), std::string(pieces[3])});
  }
  return list;
}

List<SystemdService> parseServices(std::string_view output) {
  constexpr std::string_view kSuffix = ".service";
  List<SystemdService> list;
  for (std::string_view line : lines(output)) {
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 4) continue;
    std::string_view name = fields[0];
    if (base::HasSuffix(name, kSuffix)) name.remove_suffix(kSuffix.size());
    append(list, SystemdService{std::string(name), std::string(fields[3])});
  }
  return list;
}

List<ListeningPort> parsePorts(std::string_view output) {
  List<ListeningPort> list;
  for (std::string_view line : lines(output)) {
    if (line.empty() || base::HasPrefix(line, "State")) continue;
    std::string port;
    if (!RE2::PartialMatch(line, portPattern(), &port)) continue;
    std::string process;
    if (!RE2::PartialMatch(line, processPattern(), &process)) process = "unknown";
    append(list, ListeningPort{base::ParseDecimal<int64_t>(port).value_or(0), std::move(process)});
  }
  return list;
}

List<DiskMount> parseMounts(std::string_view output) {
  constexpr double kBlocksPerGiB = 1048576;  // df counts 1024-byte blocks
  List<DiskMount> list;
  std::vector<std::string_view> all = lines(output);
  for (size_t i = 1; i < all.size(); ++i) {  // the first line is the column header
    std::vector<std::string_view> fields = base::Fields(all[i]);
    if (fields.size() < 4) continue;
    std::string_view pcent = fields[3];
    if (base::HasSuffix(pcent, "%")) pcent.remove_suffix(1);
    append(list, DiskMount{std::string(fields[0]), finiteOrZero(fields[1]) / kBlocksPerGiB,
                           finiteOrZero(pcent)});
  }
  return list;
}

}  // namespace tolvanic::discovery
