/*
 * Parses a multipart request body as it arrives and returns its fields and files as a
 * MultipartForm. readMultipartForm checks the Content-Type and any declared length, then hands the
 * boundary to a MultipartReader, which skips the preamble and alternates between part headers and
 * part content until the final boundary. All steps share one buffer filled by fill(), which also
 * enforces the body cap; a view of the buffer must be fetched again after each call that may fill.
 * Fields and small files draw on one memory budget for the whole form, and a file that no longer
 * fits moves to an unnamed temporary file owned by its FormFile.
 */
#include "base/http/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fsx/fsx.h"
#include "base/text/strings.h"

namespace tolvane::base::http {

// Kinds let callers tell failures apart. errMultipartTooLarge covers too many parts, oversized
// part headers and fields beyond the memory budget; the cap on the whole body reports
// errBodyTooLarge instead.
const ErrorKind errNotMultipart{"request Content-Type isn't multipart/form-data"};
const ErrorKind errMissingBoundary{"no multipart boundary param in Content-Type"};
const ErrorKind errMultipartTooLarge{"multipart: message too large"};

namespace {

// The most one fill() asks for, and so how far the buffer grows at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// A spooled file part as write errors name it.
constexpr std::string_view kSpoolName = "multipart temporary file";

// Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
// unsigned, the second catches them. NUL must be refused before strchr, which would find the
// string's own terminator.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// The parameters of a header value such as `form-data; name="f"; filename="a b"`
// (after the first element), names lower-cased. Quoted strings may hold
// backslash escapes; a parameter that does not parse ends the list.
// `name*=charset'lang'percent-encoded` values (RFC 2231) are decoded for
// UTF-8 and US-ASCII and win over the plain form.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value, std::string& first) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  // Without a semicolon i is npos, and substr then takes the whole value.
  first = text::toLower(text::trimSpace(value.substr(0, i)));
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t k = i;
    while (k < value.size() && isTokenChar(value[k])) ++k;
    // No name where one should start: parsing stops, and the parameters already collected are
    // kept.
    if (k == i) break;
    std::string name = text::toLower(value.substr(i, k - i));
    i = k;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size() || value[i] != '=') break;
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        // The backslash is dropped and the next character taken literally, so an escaped quote
        // does not close the string.
        if (c == '\\' && i < value.size()) {
          v.push_back(value[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v.push_back(c);
        }
      }
      // A quoted string cut off before its closing quote is discarded, not returned in part.
      if (!closed) break;
    } else {
      std::size_t e = i;
      while (e < value.size() && isTokenChar(value[e])) ++e;
      v = std::string(value.substr(i, e - i));
      i = e;
    }
    out.emplace_back(std::move(name), std::move(v));
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i < value.size() && value[i] == ';') ++i;
  }
  // RFC 2231 extended values.
  for (auto& [name, v] : out) {
    if (!name.ends_with('*')) continue;
    auto q1 = v.find('\'');
    // The shape is charset'lang'text. A missing first quote passes npos on, so the one test below
    // covers either quote being absent.
    auto q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string::npos) continue;
    std::string charset = text::toLower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    auto decoded = text::percentDecode(std::string_view(v).substr(q2 + 1), false);
    if (!decoded) continue;
    std::string plain = name.substr(0, name.size() - 1);
    bool replaced = false;
    for (auto& [n2, v2] : out) {
      if (n2 == plain) {
        v2 = *decoded;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(plain, *decoded);
  }
  return out;
}

// The first match wins when a name is repeated. An absent parameter gives nullopt, which callers
// can tell from an empty one.
std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view name) {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// An unnamed file in the temporary directory: gone as soon as it is closed.
Result<int> openUnnamedTemporary() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  // O_TMPFILE creates a file that never has a name, so nothing is left behind even if the process
  // dies.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These codes can mean that the kernel or file system lacks O_TMPFILE, so the fallback is worth
  // trying. Others, such as a missing directory, are reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(Error::lastErrno("open", dir));
  }
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string tmpl = dir + "/multipart-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::lastErrno("open", tmpl));
  ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

// ---- FormFile ----------------------------------------------------------------

FormFile::FormFile(FormFile&& other) noexcept
    : field_(std::move(other.field_)),
      fileName_(std::move(other.fileName_)),
      memory_(std::move(other.memory_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      offset_(other.offset_) {}

// The descriptor held so far is closed first or it would leak. The source is left with -1, so its
// destructor does not close the one taken over; the self check keeps an object from closing its
// own file.
FormFile& FormFile::operator=(FormFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    field_ = std::move(other.field_);
    fileName_ = std::move(other.fileName_);
    memory_ = std::move(other.memory_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    offset_ = other.offset_;
  }
  return *this;
}

FormFile::~FormFile() {
  // For a spooled part this also frees the disk space, as the file has no name left.
  if (fd_ >= 0) ::close(fd_);
}

// Copies the next bytes from memory or from the spooled file, depending on whether a descriptor is
// set, and advances offset_. Returns 0 at the end; a spooled file may give fewer bytes than asked
// for, so callers loop.
Result<std::size_t> FormFile::read(char* buf, std::size_t n) {
  if (offset_ >= size_ || n == 0) return std::size_t{0};
  // Clamped to what is left: with size_ 10, offset_ 4 and n 100, want is 6.
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - offset_));
  if (fd_ < 0) {
    std::memcpy(buf, memory_.data() + offset_, want);
    offset_ += static_cast<std::int64_t>(want);
    return want;
  }
  for (;;) {
    // pread takes its position from offset_, so the descriptor need not be rewound after the part
    // was written.
    ssize_t got = ::pread(fd_, buf, want, offset_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::lastErrno("read", fileName_));
    }
    offset_ += got;
    return static_cast<std::size_t>(got);
  }
}

// The first of several equal names wins. An absent field and an empty one both give an empty view;
// the view points into the form and must not outlive it.
std::string_view MultipartForm::value(std::string_view field) const {
  for (const auto& [name, v] : values) {
    if (name == field) return v;
  }
  return {};
}

// Gives the first file of that field, or null. The pointer leads into the form, which keeps
// ownership.
FormFile* MultipartForm::file(std::string_view field) {
  for (auto& f : files) {
    if (f.fieldName() == field) return &f;
  }
  return nullptr;
}

// ---- the reader ----------------------------------------------------------------

class MultipartReader {
 public:
  // The first boundary may open the body with no line end before it, hence dashBoundary_. The
  // delimiter begins with "\n" rather than "\r\n" so that bodies with bare line feeds match too;
  // readPart strips the "\r". The request and limits are held by reference and must outlive the
  // reader.
  MultipartReader(Request& r, const MultipartLimits& limits, std::string boundary)
      : r_(r), limits_(limits), dashBoundary_("--" + boundary), delimiter_("\n--" + boundary) {}

  Result<MultipartForm> read() {
    MultipartForm form;
    if (auto first = skipPreamble(); !first) return std::unexpected(first.error());
    std::size_t parts = 0;
    // Each round starts just past a boundary, where skipPreamble and readPart both stop.
    for (;;) {
      auto more = afterDelimiter();
      if (!more) return std::unexpected(more.error());
      if (!*more) return form;
      // Checked before the part is read: with maxParts 2, a third part fails the whole form.
      if (++parts > limits_.maxParts) return fail(errMultipartTooLarge, "multipart: message too large");
      auto headers = readPartHeaders();
      if (!headers) return std::unexpected(headers.error());
      if (auto done = readPart(*headers, form); !done) return std::unexpected(done.error());
    }
  }

 private:
  // Reads more of the body; 0 at its end. Fails past the body cap.
  Result<std::size_t> fill() {
    // Consumed bytes are dropped only once they make up half the buffer, so a few small steps do
    // not each shift a large remainder. This and the resize below invalidate earlier views from
    // pending().
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto n = r_.readSome(buf_.data() + old, kReadChunk);
    if (!n) {
      // Takes back the space added for the read; otherwise its zero bytes would pass for body
      // data.
      buf_.resize(old);
      return std::unexpected(n.error());
    }
    buf_.resize(old + *n);
    total_ += static_cast<std::int64_t>(*n);
    // Counts every byte received, boundaries and part headers included. Exactly maxBody bytes are
    // still accepted.
    if (total_ > limits_.maxBody) {
      r_.noteBodyTooLarge();
      return fail(errBodyTooLarge, "http: request body too large");
    }
    return *n;
  }

  std::string_view pending() const { return std::string_view(buf_).substr(start_); }

  // Makes at least `n` bytes pending; false when the body ends first.
  Result<bool> need(std::size_t n) {
    while (pending().size() < n) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return false;
    }
    return true;
  }

  Result<void> skipPreamble() {
    for (;;) {
      std::string_view p = pending();
      std::size_t at = 0;
      while ((at = p.find(dashBoundary_, at)) != std::string_view::npos) {
        // A boundary counts only at the start of a line. At offset 0 no earlier byte is visible,
        // so that holds only while nothing has been dropped.
        if (at == 0 ? atBodyStart_ : p[at - 1] == '\n') {
          start_ += at + dashBoundary_.size();
          return {};
        }
        ++at;
      }
      // Keep what could still begin a delimiter, and the byte before it.
      if (p.size() > dashBoundary_.size() + 1) {
        // For boundary "b", "--b" is 3 bytes, so the last 4 are kept: with 10 pending, 6 go. The
        // extra byte is needed for the line-start test on the next round.
        start_ += p.size() - dashBoundary_.size() - 1;
        atBodyStart_ = false;
      }
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail("multipart: NextPart: EOF");
    }
  }

  // Just past a boundary: true when a part follows, false after the final
  // "--". Transport padding (blanks) before the line end is allowed.
  Result<bool> afterDelimiter() {
    // Two bytes are needed to tell the final "--" from a line end.
    auto ok = need(2);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return fail(errUnexpectedEOF, "unexpected EOF");
    if (pending().starts_with("--")) {
      // Reading ends here; whatever follows the final boundary is not parsed.
      start_ += 2;
      return false;
    }
    for (;;) {
      std::string_view p = pending();
      std::size_t i = 0;
      while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
      if (i < p.size()) {
        if (p.substr(i).starts_with("\r\n")) {
          start_ += i + 2;
          return true;
        }
        if (p[i] == '\n') {
          start_ += i + 1;
          return true;
        }
        // A "\r" as the last buffered byte may be half of "\r\n", so it leads to another read
        // instead of an error.
        if (p[i] != '\r' || i + 1 < p.size()) return fail("multipart: expecting a new Part");
      }
      // Bounds the padding, so a long run of blanks is not buffered up to the body cap.
      if (i > 256) return fail("multipart: expecting a new Part");
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail(errUnexpectedEOF, "unexpected EOF");
    }
  }

  // Waits until the empty line ending the header block is buffered, then splits the block into
  // lines. A part that opens with a line end has no headers.
  Result<Headers> readPartHeaders() {
    std::size_t end = std::string_view::npos;
    std::size_t sepLen = 0;
    for (;;) {
      std::string_view p = pending();
      if (p.starts_with("\r\n")) {
        end = 0;
        sepLen = 2;
      } else if (p.starts_with("\n")) {
        end = 0;
        sepLen = 1;
      } else {
        std::size_t crlf = p.find("\r\n\r\n");
        std::size_t lf = p.find("\n\n");
        // The earlier empty line wins: with "\n\n" at 25 and "\r\n\r\n" at 40, the block ends at
        // 25 and the rest is content.
        if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
          end = crlf;
          sepLen = 4;
        } else if (lf != std::string_view::npos) {
          end = lf;
          sepLen = 2;
        }
      }
      if (end != std::string_view::npos) break;
      if (p.size() > limits_.maxPartHeaderBytes) return fail(errMultipartTooLarge, "multipart: message too large");
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail(errUnexpectedEOF, "unexpected EOF");
    }
    // Checked again because a block over the limit may arrive complete in one read and never reach
    // the test in the loop.
    if (end > limits_.maxPartHeaderBytes) return fail(errMultipartTooLarge, "multipart: message too large");
    std::string_view block = pending().substr(0, end);
    Headers headers;
    std::string lastKey;
    for (std::string_view line : text::split(block, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      if ((line[0] == ' ' || line[0] == '\t') && !lastKey.empty()) {
        // An obsolete folded continuation: joined to the previous value.
        auto values = headers.values(lastKey);
        std::string joined = std::string(values.empty() ? std::string_view() : values.back());
        joined.append(" ").append(text::trimSpace(line));
        headers.set(lastKey, joined);
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return fail("malformed MIME header line: " + std::string(line));
      }
      lastKey = std::string(line.substr(0, colon));
      headers.add(lastKey, text::trimSpace(line.substr(colon + 1)));
    }
    // Skips the block together with its empty line, leaving the first content byte pending.
    start_ += end + sepLen;
    return headers;
  }

  // Streams one part's content to its field or file; stops just past the
  // next boundary.
  Result<void> readPart(const Headers& headers, MultipartForm& form) {
    std::string kind;
    auto params = headerParams(headers.get("Content-Disposition"), kind);
    std::string field;
    std::optional<std::string> fileName;
    if (kind == "form-data") {
      field = param(params, "name").value_or("");
      fileName = param(params, "filename");
    }
    // A part without a name, or of another disposition, is still read up to its boundary to reach
    // the next one, but its content is dropped.
    const bool skip = field.empty();
    // An empty file name does not make a file; the part is stored as a plain field.
    const bool isFile = !skip && fileName && !fileName->empty();

    FormFile file;
    std::string value;
    if (isFile) {
      file.field_ = field;
      file.fileName_ = *fileName;
    }
    auto sink = [&](std::string_view chunk) -> Result<void> {
      if (skip || chunk.empty()) return {};
      if (!isFile) {
        // Fields are never spooled, so one that exceeds the remaining budget fails the form.
        if (chunk.size() > memoryLeft_) return fail(errMultipartTooLarge, "multipart: message too large");
        memoryLeft_ -= chunk.size();
        value.append(chunk);
        return {};
      }
      file.size_ += static_cast<std::int64_t>(chunk.size());
      // With 100 bytes left, a chunk of 60 is held and leaves 40. A following 50 does not fit, so
      // all 110 go to disk and the budget is 100 again. Once a descriptor is set, later chunks go
      // to disk even if they would fit.
      if (file.fd_ < 0 && chunk.size() <= memoryLeft_) {
        memoryLeft_ -= chunk.size();
        file.memory_.append(chunk);
        return {};
      }
      if (file.fd_ < 0) {
        auto fd = openUnnamedTemporary();
        if (!fd) return std::unexpected(fd.error());
        // Stored before the first write, so that a failed write still closes it through the
        // FormFile.
        file.fd_ = *fd;
        // What was held goes to the file too, and its budget comes back.
        if (auto w = fsx::writeAll(file.fd_, file.memory_, kSpoolName); !w) return w;
        memoryLeft_ += file.memory_.size();
        // The swap releases the allocation; clear() could keep its capacity.
        std::string().swap(file.memory_);
      }
      return fsx::writeAll(file.fd_, chunk, kSpoolName);
    };

    for (;;) {
      std::string_view p = pending();
      std::size_t at = p.find(delimiter_);
      while (at != std::string_view::npos) {
        // A delimiter counts only when "--" or the line end (after optional
        // blanks) follows; otherwise it is content.
        auto verdict = delimiterEnds(at + delimiter_.size());
        if (!verdict) return std::unexpected(verdict.error());
        p = pending();  // the buffer may have moved
        if (*verdict) break;
        at = p.find(delimiter_, at + 1);
      }
      if (at != std::string_view::npos) {
        // A "\r" before the delimiter belongs to the line end: in "abc\r\n--b" the match is at 4
        // and the content ends at 3.
        std::size_t contentEnd = at > 0 && p[at - 1] == '\r' ? at - 1 : at;
        if (auto s = sink(p.substr(0, contentEnd)); !s) return s;
        start_ += at + delimiter_.size();
        break;
      }
      // Everything but what could still begin a delimiter ("\r\n--b").
      const std::size_t keep = delimiter_.size() + 1;
      if (p.size() > keep) {
        // For boundary "b" the delimiter has 4 bytes and 5 are held back: of 65536 pending, 65531
        // are passed on. Without this, a delimiter split between two reads would end up in the
        // content.
        const std::size_t emit = p.size() - keep;
        if (auto s = sink(p.substr(0, emit)); !s) return s;
        start_ += emit;
      }
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      // A part cut off before its boundary fails the form; nothing read so far is returned.
      if (*got == 0) return fail(errUnexpectedEOF, "unexpected EOF");
    }

    if (skip) return {};
    // Repeated names each add an entry in body order, which makes value() and file() return the
    // earliest.
    if (isFile) {
      form.files.push_back(std::move(file));
    } else {
      form.values.emplace_back(std::move(field), std::move(value));
    }
    return {};
  }

  // Whether the bytes at `pos` (relative to what is pending) close a
  // boundary: "--", or blanks and a line end. Reads more when the answer
  // lies beyond the buffer; the end of the body also counts as an end.
  Result<bool> delimiterEnds(std::size_t pos) {
    // pos counts from start_, so it stays right when fill() moves the buffer. No bytes are
    // consumed here, which lets readPart treat a rejected match as content.
    for (;;) {
      std::string_view p = pending();
      std::size_t i = pos;
      if (i + 1 < p.size() && p[i] == '-' && p[i + 1] == '-') return true;
      while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
      // A "\r" or a first "-" at the very end of the buffer is undecided and leads to another
      // read. A "-" after blanks cannot begin the final "--" and is refused.
      if (i < p.size()) {
        if (p[i] == '\n') return true;
        if (p[i] == '\r') {
          if (i + 1 < p.size()) return p[i + 1] == '\n';
        } else if (!(i == pos && p[i] == '-' && i + 1 == p.size())) {
          return false;
        }
      }
      // Reached only while undecided: a longer run of blanks is taken as content instead of being
      // read further.
      if (i - pos > 256) return false;
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return true;  // judged as the end; the caller reports the cut
    }
  }

  Request& r_;
  const MultipartLimits& limits_;
  const std::string dashBoundary_;
  const std::string delimiter_;
  // Bytes before start_ are consumed; the rest is what pending() shows.
  std::string buf_;
  std::size_t start_ = 0;
  std::int64_t total_ = 0;
  // Cleared once preamble bytes are dropped, after which offset 0 is no longer the body's start.
  bool atBodyStart_ = true;
  // Shared by all parts. It must stay declared after limits_, as members are initialised in
  // declaration order.
  std::size_t memoryLeft_ = limits_.maxMemory;
};

Result<MultipartForm> readMultipartForm(Request& r, const MultipartLimits& limits) {
  std::string mediaType;
  auto params = headerParams(r.headers().get("Content-Type"), mediaType);
  if (mediaType != "multipart/form-data" && mediaType != "multipart/mixed") {
    return fail(errNotMultipart, "request Content-Type isn't multipart/form-data");
  }
  auto boundary = param(params, "boundary");
  if (!boundary || boundary->empty()) {
    return fail(errMissingBoundary, "no multipart boundary param in Content-Type");
  }
  // A declared length over the cap is refused before any of the body is read. A body without a
  // positive declared length passes here and is caught by the running count in fill().
  if (r.contentLength() > 0 && r.contentLength() > limits.maxBody) {
    r.noteBodyTooLarge();
    return fail(errBodyTooLarge, "http: request body too large");
  }
  return MultipartReader(r, limits, *boundary).read();
}

}  // namespace tolvane::base::http
