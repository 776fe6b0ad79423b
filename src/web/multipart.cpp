/*
 * Reads a form body through a state machine: feed() appends each chunk to buf_ and loops until the
 * buffered bytes decide nothing more, so a boundary or header block may be split between chunks.
 * Part headers fill current_; body bytes go to its data or, past the threshold, to the file behind
 * fd_; the next delimiter moves it into parts_. A caller gets the boundary from
 * multipart_boundary(), calls feed() per chunk, then finish(), and then takes the parts and the
 * temporary files. The first failure is final: later calls return false and leave its status and
 * message in place.
 */
#include "web/multipart.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace talvo::web {

namespace {

// Optional white space around header items: blanks and tabs.
constexpr std::string_view OWS = " \t";

// Splits `value; a=b; c="d"` into its first token and its parameters (names lower-cased).
// Returns false when a quoted value never ends.
bool parse_params(std::string_view value, std::string& first,
                  std::vector<std::pair<std::string, std::string>>& params) {
  std::size_t semi = value.find(';');
  first = base::lower(base::trim(value.substr(0, semi), OWS));
  std::size_t pos = semi == std::string_view::npos ? value.size() : semi + 1;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t' || value[pos] == ';')) ++pos;
    if (pos >= value.size()) break;
    // Whichever of '=' and ';' comes first decides the form: in "a; b=c" the ';' ends a bare name,
    // which is kept with an empty value.
    std::size_t eq = value.find_first_of("=;", pos);
    std::string name = base::lower(base::trim(value.substr(pos, eq == std::string_view::npos ? std::string_view::npos : eq - pos), OWS));
    if (eq == std::string_view::npos || value[eq] == ';') {
      params.emplace_back(std::move(name), std::string{});
      pos = eq == std::string_view::npos ? value.size() : eq + 1;
      continue;
    }
    pos = eq + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    std::string v;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < value.size()) {
        char c = value[pos++];
        // A backslash escapes only a quote or another backslash. Before anything else it stays in
        // the value, so a filename sent as "C:\dir\a.txt" keeps its backslashes.
        if (c == '\\' && pos < value.size() && (value[pos] == '"' || value[pos] == '\\')) {
          v += value[pos++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) return false;
      // Starts after the closing quote, so a ';' inside the quotes does not split the value; text
      // between the quote and the next ';' is dropped.
      std::size_t next = value.find(';', pos);
      pos = next == std::string_view::npos ? value.size() : next + 1;
    } else {
      std::size_t next = value.find(';', pos);
      v = std::string(base::trim(value.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos), OWS));
      pos = next == std::string_view::npos ? value.size() : next + 1;
    }
    params.emplace_back(std::move(name), std::move(v));
  }
  return true;
}

// One write() may take only part of the bytes, so the loop drops what was taken and goes on. An
// interrupted call is repeated; another error gives false with part of the data possibly written.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// ---- TempFiles ------------------------------------------------------------------

TempFiles& TempFiles::operator=(TempFiles&& o) noexcept {
  if (this != &o) {
    // The files held so far are deleted before the new list arrives. The self-assignment check is
    // needed because this would otherwise delete the very files being assigned.
    remove_all();
    paths_ = std::move(o.paths_);
    o.paths_.clear();
  }
  return *this;
}

void TempFiles::adopt(TempFiles&& o) {
  for (auto& p : o.paths_) paths_.push_back(std::move(p));
  // The other holder must forget the paths, or its destructor would delete files that now belong
  // here.
  o.paths_.clear();
}

void TempFiles::remove_all() noexcept {
  for (const auto& p : paths_) {
    // The error_code overload does not throw on a file that cannot be removed or is already gone,
    // which suits a noexcept method run from the destructor.
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  paths_.clear();
}

// ---- Boundary ---------------------------------------------------------------------

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parse_params(content_type, type, params)) return std::nullopt;
  if (type != "multipart/form-data") return std::nullopt;
  for (const auto& [k, v] : params) {
    if (k == "boundary") {
      // 70 characters is the longest boundary RFC 2046 allows. The first parameter of this name
      // decides; a later duplicate is not looked at.
      if (v.empty() || v.size() > 70) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// ---- Parser ---------------------------------------------------------------------------

MultipartParser::MultipartParser(std::string boundary, Options options)
    : delimiter_("\r\n--" + boundary), opt_(std::move(options)) {
  // The first boundary may open the body without a line break before it: start the search
  // as if one had been there.
  buf_ = "\r\n";
}

MultipartParser::~MultipartParser() {
  // Open only when the parser goes in the middle of a spilled part. This closes the descriptor;
  // deleting the file is up to the TempFiles holder.
  if (fd_ >= 0) ::close(fd_);
}

// Returns false so that callers can write "return fail(...)". It empties buf_, so a view into the
// buffer must not be used afterwards. A half-written file stays listed in temp_files_ and goes
// with its holder.
bool MultipartParser::fail(int status, std::string message) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  state_ = State::Failed;
  error_status_ = status;
  error_ = std::move(message);
  buf_.clear();
  return false;
}

bool MultipartParser::feed(std::string_view chunk) {
  if (state_ == State::Failed) return false;
  // Counted before the Epilogue check, so bytes after the closing boundary are discarded but still
  // use up the limit.
  total_ += chunk.size();
  if (total_ > opt_.max_total) return fail(413, "Request body too large");
  if (state_ == State::Epilogue) return true;
  buf_.append(chunk);

  while (true) {
    switch (state_) {
      case State::Preamble: {
        std::size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep only what could still be the start of the first boundary.
          if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
          return true;
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::AfterBoundary;
        break;
      }
      case State::AfterBoundary: {
        // Transport padding (blanks) may follow a boundary before its line break.
        std::size_t pad = 0;
        while (pad < buf_.size() && (buf_[pad] == ' ' || buf_[pad] == '\t')) ++pad;
        // Blanks are erased even when the next two bytes have not arrived; the state stays the
        // same, so padding split between chunks is skipped by the next call.
        buf_.erase(0, pad);
        if (buf_.size() < 2) return true;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::Epilogue;
          buf_.clear();
          return true;
        }
        if (buf_.compare(0, 2, "\r\n") != 0) return fail(422, "Malformed multipart body: bad boundary line");
        buf_.erase(0, 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        std::size_t end;
        std::size_t skip;
        // A line break right here means an empty header block, which the search for a blank line
        // below would miss. parse_headers() then refuses it for lack of a Content-Disposition.
        if (buf_.compare(0, 2, "\r\n") == 0) {
          end = 0;
          skip = 2;
        } else {
          end = buf_.find("\r\n\r\n");
          skip = 4;
          if (end == std::string::npos) {
            // Without this check a part whose headers never end would be buffered up to the limit
            // of the whole body.
            if (buf_.size() > opt_.max_header_bytes) return fail(422, "Malformed multipart body: part headers too large");
            return true;
          }
        }
        if (end > opt_.max_header_bytes) return fail(422, "Malformed multipart body: part headers too large");
        // parts_ holds finished parts only: with a limit of 1000, the 1000th part sees 999 and
        // passes, the 1001st sees 1000 and fails.
        if (parts_.size() >= opt_.max_parts) return fail(413, "Too many parts in multipart body");
        current_ = FormPart{};
        // The block is a view into buf_, so it must be parsed before the erase below.
        if (!parse_headers(std::string_view(buf_).substr(0, end))) return false;
        buf_.erase(0, end + skip);
        state_ = State::Body;
        break;
      }
      case State::Body: {
        std::size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          if (buf_.size() >= delimiter_.size()) {
            // The tail may be the start of a delimiter. With boundary "abc" the delimiter has 7
            // bytes, so 6 are kept: of "hello\r\n--a" (10 bytes) "hell" is passed on, and if "bc"
            // follows, the delimiter is found at 1 and "o" completes the body.
            std::size_t keep = delimiter_.size() - 1;
            if (!body_bytes(std::string_view(buf_).substr(0, buf_.size() - keep))) return false;
            buf_.erase(0, buf_.size() - keep);
          }
          return true;
        }
        // The line break before the boundary belongs to the delimiter, so it is not part of the
        // data. With the delimiter at 0 the part is empty but still recorded.
        if (!body_bytes(std::string_view(buf_).substr(0, at))) return false;
        if (!end_part()) return false;
        buf_.erase(0, at + delimiter_.size());
        state_ = State::AfterBoundary;
        break;
      }
      case State::Epilogue:
        buf_.clear();
        return true;
      case State::Failed:
        return false;
    }
  }
}

bool MultipartParser::finish() {
  if (state_ == State::Failed) return false;
  // Only the closing boundary leads to Epilogue, so a body cut off anywhere else, or one with no
  // boundary at all, is a 422.
  if (state_ != State::Epilogue) return fail(422, "Malformed multipart body: it ends before its closing boundary");
  return true;
}

// Fills current_ from the header lines. Headers other than the two handled here must still have a
// colon after a name but are otherwise ignored; when a header or parameter is repeated, the last
// one wins.
bool MultipartParser::parse_headers(std::string_view block) {
  bool have_disposition = false;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t eol = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? block.size() : eol + 2;
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(422, "Malformed multipart body: bad part header");
    std::string name = base::lower(base::trim(line.substr(0, colon), OWS));
    std::string_view value = base::trim(line.substr(colon + 1), OWS);
    if (name == "content-disposition") {
      std::string kind;
      std::vector<std::pair<std::string, std::string>> params;
      if (!parse_params(value, kind, params) || kind != "form-data") {
        return fail(422, "Malformed multipart body: bad Content-Disposition");
      }
      have_disposition = true;
      for (auto& [k, v] : params) {
        if (k == "name") current_.name = v;
        else if (k == "filename") current_.filename = v;
      }
    } else if (name == "content-type") {
      current_.content_type = std::string(value);
    }
  }
  if (!have_disposition) return fail(422, "Malformed multipart body: part without Content-Disposition");
  return true;
}

// Stores one run of body bytes. Size counts them wherever they go; data holds the whole part until
// it exceeds the threshold (exactly at it stays in memory), then moves to a file once, and later
// runs go straight there.
bool MultipartParser::body_bytes(std::string_view bytes) {
  if (bytes.empty()) return true;
  current_.size += bytes.size();
  if (fd_ >= 0) {
    if (!write_all(fd_, bytes)) return fail(500, "Cannot store the upload");
    return true;
  }
  current_.data.append(bytes);
  if (current_.data.size() <= opt_.spill_threshold) return true;

  std::filesystem::path dir = opt_.temp_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  std::string templ = (dir / "talvo-upload-XXXXXX").string();
  // Creates and opens the file in one step and replaces the X's in templ, so templ is the real
  // path from here on.
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return fail(500, "Cannot store the upload");
  fd_ = fd;
  // Registered before the first write, so the file is removed with the holder even when that write
  // fails.
  temp_files_.add(templ);
  current_.temp_path = templ;
  if (!write_all(fd_, current_.data)) return fail(500, "Cannot store the upload");
  current_.data.clear();
  current_.data.shrink_to_fit();
  return true;
}

bool MultipartParser::end_part() {
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    // Reset before the result is checked, so that fail() does not close the same descriptor twice.
    // A failing close can report a write error that came late, hence the 500.
    fd_ = -1;
    if (rc != 0) return fail(500, "Cannot store the upload");
  }
  parts_.push_back(std::move(current_));
  current_ = FormPart{};
  return true;
}

}  // namespace talvo::web
