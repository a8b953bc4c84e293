// Whole-line output: every call is one write(2), unbuffered, so lines from different
// threads never interleave and nothing is lost when the process ends right after. Under a
// service manager's journal, each line can carry the priority prefix the journal strips.
#pragma once

#include <string_view>

namespace tolvanic::base {

// The syslog priorities a line can be logged at.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };
// Returns the priority of a write whose first line is `line`.
using PriorityOf = Priority (*)(std::string_view line);

// Writes the text to standard output in one write(2) call (retrying short writes).
void Stdout(std::string_view text);
// Writes the text to standard error in one write(2) call (retrying short writes).
void Stderr(std::string_view text);
// Writes the text to the descriptor; errors are ignored.
void WriteAll(int fd, std::string_view text);

// Returns whether `journal_stream` (the service manager's JOURNAL_STREAM value,
// "DEVICE:INODE" in decimal) names the open file of descriptor `fd`; false for any other
// text.
bool IsJournalStream(std::string_view journal_stream, int fd);
// Makes Stdout and Stderr start every line with "<N>", N the priority `priority_of` gives
// the first line of the write, on whichever of the two streams `journal_stream` names;
// the other stream, and both when it names neither, stay as they are. Call it before any
// other thread starts.
void UseJournalPriorities(std::string_view journal_stream, PriorityOf priority_of);
// Returns whether writes to descriptor `fd` (1 or 2) carry priority prefixes. Async-signal-safe.
bool HasJournalPriorities(int fd);

}  // namespace tolvanic::base
