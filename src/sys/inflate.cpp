#include "sys/inflate.h"

#include <algorithm>
#include <array>

namespace tolvanic::sys {

Inflater::Inflater() {
  // 15 + 32: the largest window, and the gzip or zlib wrapper found from the header.
  ready_ = ::inflateInit2(&stream_, 15 + 32) == Z_OK;
}

Inflater::~Inflater() {
  if (ready_) ::inflateEnd(&stream_);
}

base::Result<bool> Inflater::Feed(std::string_view in, std::string& out, size_t cap) {
  if (!ready_) return base::Fail("cannot decode the answer: out of memory");
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream_.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> buf;
  while (!ended_) {
    stream_.next_out = reinterpret_cast<Bytef*>(buf.data());
    stream_.avail_out = static_cast<uInt>(buf.size());
    int rc = ::inflate(&stream_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return base::Fail("invalid gzip data in the answer");
    }
    size_t made = buf.size() - stream_.avail_out;
    size_t room = cap - std::min(out.size(), cap);
    out.append(buf.data(), std::min(made, room));
    if (made > room) return false;
    ended_ = rc == Z_STREAM_END;
    // A full buffer may leave output inside zlib: go on until it has room to spare.
    if (stream_.avail_in == 0 && stream_.avail_out > 0) break;
    if (rc == Z_BUF_ERROR && made == 0) break;  // no progress: it needs more input
  }
  return true;
}

}  // namespace tolvanic::sys
