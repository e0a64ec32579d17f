// Reading a multipart/form-data request body as it streams in: text fields
// in memory, file parts in memory up to a shared budget and in unnamed
// temporary files beyond it, with the body, the part headers and the number
// of parts bounded before anything is buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"

namespace tolvane::base::http {

// "request Content-Type isn't multipart/form-data".
extern const ErrorKind errNotMultipart;
// "no multipart boundary param in Content-Type".
extern const ErrorKind errMissingBoundary;
// "multipart: message too large": more parts, header bytes or in-memory
// text than the limits allow.
extern const ErrorKind errMultipartTooLarge;

struct MultipartLimits {
  // The whole body, in bytes; a body of exactly this size passes. Past it
  // the read fails with errBodyTooLarge ("http: request body too large") and
  // the connection is not reused.
  std::int64_t maxBody = 32 << 20;
  // Bytes of the form kept in memory, text fields and files together; a file
  // that does not fit in what is left goes to a temporary file, while text
  // fields past it fail with errMultipartTooLarge.
  std::size_t maxMemory = 10 << 20;
  // The header block of one part.
  std::size_t maxPartHeaderBytes = 16 << 10;
  std::size_t maxParts = 1000;
};

// One file part. Its content lives in memory or in an unnamed temporary
// file (O_TMPFILE), which disappears with the object, so no form leaves a
// file behind on any way out. Movable, not copyable.
class FormFile {
 public:
  FormFile() = default;
  FormFile(FormFile&& other) noexcept;
  FormFile& operator=(FormFile&& other) noexcept;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile();

  // The form field ("file") and the file name exactly as the client sent it
  // (directories, backslashes and NUL bytes included: judging it is the
  // caller's business).
  const std::string& fieldName() const { return field_; }
  const std::string& fileName() const { return fileName_; }
  std::int64_t size() const { return size_; }
  // True when the content went to a temporary file.
  bool spooled() const { return fd_ >= 0; }

  // Reads the content from the start, then onwards; 0 at the end.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Starts reading from the beginning again.
  void rewind() { offset_ = 0; }

 private:
  friend class MultipartReader;
  std::string field_;
  std::string fileName_;
  std::string memory_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t offset_ = 0;
};

struct MultipartForm {
  // Text fields in the order they came.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FormFile> files;

  // The first value of `field`, or "" when there is none.
  std::string_view value(std::string_view field) const;
  // The first file of `field`, or nullptr.
  FormFile* file(std::string_view field);
};

// Reads the whole body of `r` as a multipart/form-data form. Fails with
// errNotMultipart or errMissingBoundary for the wrong Content-Type, with
// errBodyTooLarge past `maxBody` (at once when the declared length says so),
// with errMultipartTooLarge past the other limits, with "unexpected EOF"
// when the body ends before the closing delimiter, and with the reader's own
// error when the client goes away. Parts without a field name are skipped;
// parts with a non-empty file name are files, the others text fields. A
// part's content is read as it arrives: memory beyond `maxMemory` is never
// held.
Result<MultipartForm> readMultipartForm(Request& r, const MultipartLimits& limits);

}  // namespace tolvane::base::http
