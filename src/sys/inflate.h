// sys: decoding a compressed answer body (Content-Encoding gzip or deflate) through zlib, with
// the decoded size held to the caller's cap, so a small body cannot unpack into a large one.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanic::sys {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes the next compressed bytes, appending to `out` while it holds fewer than `cap` bytes.
  // Returns true while all of the output fitted, false once some was left out (the body is cut
  // at the cap), or the error "invalid gzip data in the answer". Bytes after the end of the
  // compressed data are ignored.
  [[nodiscard]] base::Result<bool> Feed(std::string_view in, std::string& out, size_t cap);
  // Returns whether the compressed data reached its end.
  bool Ended() const { return ended_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
};

}  // namespace tolvanic::sys
