// Whole-line output: every call is one write(2), unbuffered, so lines from different
// threads never interleave and nothing is lost when the process ends right after.
#pragma once

#include <string_view>

namespace tolvanic::base {

// Writes the text to standard output in one write(2) call (retrying short writes).
void Stdout(std::string_view text);
// Writes the text to standard error in one write(2) call (retrying short writes).
void Stderr(std::string_view text);
// Writes the text to the descriptor; errors are ignored.
void WriteAll(int fd, std::string_view text);

}  // namespace tolvanic::base
