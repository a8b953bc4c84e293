/*
 * Writes text to standard output and standard error, putting a priority such as <3> before each
 * line when the stream leads to the systemd journal. UseJournalPriorities decides this for each
 * stream by comparing device and inode, and keeps the callback or null in a global that later
 * writes consult. Output written before that call carries no prefix.
 */
#include "base/out.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace tolvanic::base {
namespace {

// Set once, before any other thread exists, and only read afterwards.
PriorityOf stdout_priority = nullptr;
PriorityOf stderr_priority = nullptr;

// Accepts only text that is a number from start to end; a sign, a blank or an overflow gives
// false.
bool parseDecimal(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Puts the prefix before every line of the text, so a write of several lines (the
// configuration hint) is logged as one message at one priority.
std::string withPriority(std::string_view text, PriorityOf priority_of) {
  // Appended, not "<" + ...: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  std::string prefix(1, '<');
  // The first line alone decides the priority for all lines: with 3, "a\nb\n" becomes
  // "<3>a\n<3>b\n".
  prefix += std::to_string(static_cast<int>(priority_of(text.substr(0, text.find('\n')))));
  prefix += '>';
  std::string out;
  out.reserve(text.size() + prefix.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Takes the newline along; a last line without one is kept as it is.
    const size_t take = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out += text.substr(0, take);
    text.remove_prefix(take);
  }
  return out;
}

void writeLine(int fd, std::string_view text, PriorityOf priority_of) {
  if (priority_of == nullptr) {
    WriteAll(fd, text);
    return;
  }
  WriteAll(fd, withPriority(text, priority_of));
}

}  // namespace

// Continues after short writes and interrupted calls. Any other error drops the rest without a
// report, as callers get no result.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Stdout(std::string_view text) { writeLine(STDOUT_FILENO, text, stdout_priority); }
void Stderr(std::string_view text) { writeLine(STDERR_FILENO, text, stderr_priority); }

// The text has the form device:inode, as systemd sets it in JOURNAL_STREAM. Comparing it with the
// descriptor itself matters because the variable is still inherited when a stream was redirected
// to a file or pipe.
bool IsJournalStream(std::string_view journal_stream, int fd) {
  const size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parseDecimal(journal_stream.substr(0, colon), device) ||
      !parseDecimal(journal_stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void UseJournalPriorities(std::string_view journal_stream, PriorityOf priority_of) {
  stdout_priority = IsJournalStream(journal_stream, STDOUT_FILENO) ? priority_of : nullptr;
  stderr_priority = IsJournalStream(journal_stream, STDERR_FILENO) ? priority_of : nullptr;
}

// Any descriptor other than the two standard streams gives false.
bool HasJournalPriorities(int fd) {
  return (fd == STDOUT_FILENO   ? stdout_priority
          : fd == STDERR_FILENO ? stderr_priority
                                : nullptr) != nullptr;
}

}  // namespace tolvanic::base
