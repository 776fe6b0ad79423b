// gzip with zlib.
#include "web/http.hpp"

#include <zlib.h>

namespace talvo::web {

// Compresses in a single deflate call, so the whole input and the whole result are in memory at
// once; GzipStream below is the piecewise counterpart.
std::string gzip_compress(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out;
  // Z_FINISH can only complete in one call if the output has room for the worst case, hence
  // deflateBound, which needs the initialised stream. The excess is trimmed by the resize to
  // `produced`.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  // Released before `rc` is checked, so the throw below does not leak zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(produced);
  return out;
}

GzipStream::GzipStream(int level) {
  auto* zs = new z_stream{};
  if (deflateInit2(zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // The destructor does not run when a constructor throws, so the struct is freed here.
    delete zs;
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  zs_ = zs;
}

GzipStream::~GzipStream() {
  auto* zs = static_cast<z_stream*>(zs_);
  deflateEnd(zs);
  delete zs;
}

// Shared by write() and finish(). zlib's state carries over between calls, so calls must follow
// stream order, and a write() after finish() throws.
std::string GzipStream::run(std::string_view data, int flush) {
  auto* zs = static_cast<z_stream*>(zs_);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  for (;;) {
    zs->next_out = reinterpret_cast<Bytef*>(buf);
    zs->avail_out = sizeof buf;
    const int rc = deflate(zs, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: deflate failed");
    out.append(buf, sizeof buf - zs->avail_out);
    // Finishing ends only at Z_STREAM_END. A flush ends once the input is used up and the buffer
    // has room left; a full buffer may mean more output is pending. The extra round may return
    // Z_BUF_ERROR, which is harmless and so not treated as failure.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs->avail_in == 0 && zs->avail_out != 0)) break;
  }
  return out;
}

// Each piece is flushed, so a client sees it without waiting for the next one.
std::string GzipStream::write(std::string_view data) { return data.empty() ? std::string() : run(data, Z_SYNC_FLUSH); }

// Without any earlier write() this still yields a complete gzip stream of empty content.
std::string GzipStream::finish() { return run({}, Z_FINISH); }

std::string gzip_decompress(std::string_view data) {
  z_stream zs{};
  // 15 + 32: accept gzip or zlib headers.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) throw std::runtime_error("gzip: inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Empty input ends here too: inflate can make no progress and returns Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("gzip: corrupt or truncated data");
    }
    // Appends only what this round produced: 40000 bytes of content arrive as 16384, 16384 and
    // 7232.
    out.append(buf, sizeof buf - zs.avail_out);
    // Input gone, buffer not full and no end marker: further rounds could add nothing.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw std::runtime_error("gzip: truncated data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace talvo::web
