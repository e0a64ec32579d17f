// The streaming multipart reader: what browsers and curl send, the limits,
// the spooling of large files, and bodies that end early.
#include "base/http/multipart.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"

namespace tolvane::base::http {
namespace {

using namespace std::string_literals;

// A body source that hands out `chunk` bytes at a time, so delimiters and
// headers are split across reads, and can fail at the end like a dropped
// connection.
class ChunkedSource : public BodySource {
 public:
  // The `chunk` limit applies to each readSome call, so chunk 1 hands the reader one byte at a
  // time whatever it asks for.
  ChunkedSource(std::string data, std::size_t chunk, bool failAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), failAtEnd_(failAtEnd) {}
  Result<std::size_t> readSome(char* buf, std::size_t n) override {
    // The error comes only after all the data was handed out. Without `failAtEnd_` the same state
    // gives k = 0, which means the end of the body, so one cut body can stand for a clean early
    // end or for a dropped connection.
    if (pos_ == data_.size() && failAtEnd_) return fail("read tcp: connection reset by peer");
    std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  // Only records the call, so a test can check that the reader reported a body past `maxBody` to
  // the source.
  void noteTooLarge() override { tooLarge = true; }
  bool tooLarge = false;

 private:
  std::string data_;
  std::size_t chunk_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
};

// Builds an upload whose length is unknown (-1), so `maxBody` has to be enforced by counting bytes
// and not by a declared length. `source`, when given, receives a pointer to the body source; the
// request owns it, so it must not be used after the request is gone.
Request formRequest(std::string body, std::size_t chunk, std::string type = "multipart/form-data; boundary=b0undary",
                    bool failAtEnd = false, ChunkedSource** source = nullptr) {
  Request r = newRequest("POST", "/upload");
  r.headers().set("Content-Type", type);
  r.setContentLength(-1);
  auto src = std::make_unique<ChunkedSource>(std::move(body), chunk, failAtEnd);
  // Has to come before the move below, which leaves `src` null.
  if (source) *source = src.get();
  r.setBodySource(std::move(src));
  return r;
}

// Collects the whole content through a buffer of seven bytes, so longer content takes several
// reads and the offset kept between them is tested too. Rewinding first makes the result
// independent of earlier reads. A read error ends the loop like the end of the content does, and
// shows up as a string that is too short.
std::string readAll(FormFile& f) {
  std::string out;
  char buf[7];
  f.rewind();
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// As curl -F sends it: CRLF lines, a quoted file name with an escaped quote.
const std::string kCurlBody =
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
    "web/in\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"my \\\"up\\\".bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "line one\r\n--b0undaryX is content\r\n\0\xff end"
    "\r\n--b0undary--\r\n"s;

// The file content holds a line that starts like the delimiter but goes on with "X", then a NUL
// and a 0xff byte; all of it has to come back as content. Chunk 1 splits every delimiter and
// header across reads, while 100000 is more than the whole body.
TEST(Multipart, ReadsFieldsAndFilesWhateverTheChunking) {
  const std::string& body = kCurlBody;
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 100000u}) {
    auto r = formRequest(body, chunk);
    auto form = readMultipartForm(r, {});
    // A failed ASSERT leaves the test function, so the dereferences of `form` below are reached
    // only with a value.
    ASSERT_TRUE(form.has_value()) << chunk << ": " << form.error().message();
    EXPECT_EQ(form->value("path"), "web/in") << chunk;
    FormFile* file = form->file("file");
    ASSERT_NE(file, nullptr) << chunk;
    EXPECT_EQ(file->fileName(), "my \"up\".bin") << chunk;
    EXPECT_EQ(readAll(*file), "line one\r\n--b0undaryX is content\r\n\0\xff end"s) << chunk;
    EXPECT_FALSE(file->spooled());
  }
}

// Covers the looser forms in one body: lines ending in LF alone, blanks after a delimiter, a
// lower-case header name, an unquoted field name, a quoted boundary and no line end after the
// closing delimiter. The second part has a name but is an attachment and not form-data, so it must
// appear neither in `files` nor in `values`.
TEST(Multipart, AcceptsBareLineFeedsPreamblesAndExtendedNames) {
  const std::string body =
      "preamble to ignore\n"
      "--b0undary  \n"
      "content-disposition: form-data; name=file; filename*=UTF-8''na%C3%AFve.txt\n\n"
      "x\n"
      "--b0undary\n"
      "Content-Disposition: attachment; name=\"skipped\"\n\n"
      "ignored\n"
      "--b0undary--";
  auto r = formRequest(body, 5, "multipart/form-data; boundary=\"b0undary\"");
  auto form = readMultipartForm(r, {});
  ASSERT_TRUE(form.has_value()) << form.error().message();
  ASSERT_EQ(form->files.size(), 1u);
  // The extended name is percent-decoded: %C3%AF becomes the two UTF-8 bytes c3 af.
  EXPECT_EQ(form->files[0].fileName(), "na\xc3\xafve.txt");
  EXPECT_EQ(readAll(form->files[0]), "x");
  EXPECT_TRUE(form->values.empty());
}

TEST(Multipart, SpoolsWhatDoesNotFitInMemory) {
  std::string big(300, 'z');
  // A NUL in the middle would cut the content short if any step treated it as a C string.
  big[150] = '\0';
  const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n" + big +
                           "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s\"\r\n\r\n"
                           "tiny\r\n--b0undary--\r\n";
  MultipartLimits limits;
  // The 300 bytes of "big" cannot fit in 100, while the 4 bytes of "tiny" can, provided the first
  // file no longer counts against the budget.
  limits.maxMemory = 100;
  auto r = formRequest(body, 13);
  auto form = readMultipartForm(r, limits);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  EXPECT_TRUE(form->file("file")->spooled());
  EXPECT_EQ(form->file("file")->size(), 300);
  EXPECT_EQ(readAll(*form->file("file")), big);
  // The budget the spooled file gave back serves the next part.
  EXPECT_FALSE(form->file("small")->spooled());
  EXPECT_EQ(readAll(*form->file("small")), "tiny");
}

TEST(Multipart, RefusesWhatGoesPastTheLimitsOrEndsEarly) {
  // 136 bytes in all: 70 up to the start of the content, 50 of content and 16 for the closing
  // delimiter with its line ends. The cuts below rely on this: the first 90 bytes end after 20
  // bytes of content, and dropping the last 4 leaves a delimiter without its closing dashes.
  const std::string ok = "--b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
                         std::string(50, 'a') + "\r\n--b0undary--\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    MultipartLimits limits;
    bool failAtEnd;
    std::string want;  // "" for success
    // Whether the source must have been told that the body is too large. Only the cap on the whole
    // body does that; the limits on headers, parts and memory fail without it.
    bool tooLarge;
  } cases[] = {
      {"a body of exactly the cap", ok, "multipart/form-data; boundary=b0undary",
       {.maxBody = static_cast<std::int64_t>(ok.size())}, false, "", false},
      {"one byte past the cap", ok, "multipart/form-data; boundary=b0undary",
       {.maxBody = static_cast<std::int64_t>(ok.size()) - 1}, false, "http: request body too large", true},
      {"not multipart", ok, "application/json", {}, false, "request Content-Type isn't multipart/form-data", false},
      {"no boundary", ok, "multipart/form-data", {}, false, "no multipart boundary param in Content-Type", false},
      {"a part header too long", "--b0undary\r\nX: " + std::string(100, 'h') + "\r\n\r\nx\r\n--b0undary--",
       "multipart/form-data; boundary=b0undary", {.maxPartHeaderBytes = 64}, false, "multipart: message too large", false},
      {"too many parts", "--b0undary\r\n\r\na\r\n--b0undary\r\n\r\nb\r\n--b0undary\r\n\r\nc\r\n--b0undary--",
       "multipart/form-data; boundary=b0undary", {.maxParts = 2}, false, "multipart: message too large", false},
      {"a text field past the memory", "--b0undary\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" +
                                           std::string(200, 't') + "\r\n--b0undary--",
       "multipart/form-data; boundary=b0undary", {.maxMemory = 100}, false, "multipart: message too large", false},
      {"cut inside a part", ok.substr(0, 90), "multipart/form-data; boundary=b0undary", {}, false, "unexpected EOF", false},
      {"cut before the closing dashes", ok.substr(0, ok.size() - 4), "multipart/form-data; boundary=b0undary", {},
       false, "unexpected EOF", false},
      {"the client went away", ok.substr(0, 90), "multipart/form-data; boundary=b0undary", {}, true,
       "read tcp: connection reset by peer", false},
      {"no delimiter at all", "just text", "multipart/form-data; boundary=b0undary", {}, false,
       "multipart: NextPart: EOF", false},
  };
  for (const Case& c : cases) {
    ChunkedSource* source = nullptr;
    auto r = formRequest(c.body, 11, c.type, c.failAtEnd, &source);
    auto form = readMultipartForm(r, c.limits);
    if (c.want.empty()) {
      EXPECT_TRUE(form.has_value()) << c.what << ": " << form.error().message();
    } else {
      // Guards the call to error() below, which needs a failed result.
      ASSERT_FALSE(form.has_value()) << c.what;
      EXPECT_EQ(form.error().message(), c.want) << c.what;
    }
    // `source` points into `r`, which lives until the end of this round of the loop.
    EXPECT_EQ(source->tooLarge, c.tooLarge) << c.what;
  }
  // A declared length past the cap is refused before anything is read.
  Request declared = newRequest("POST", "/upload", ok);
  // newRequest passes the body through setBody, which declares its length, here 136 against a cap
  // of 10. formRequest could not test this, since it leaves the length unknown.
  declared.headers().set("Content-Type", "multipart/form-data; boundary=b0undary");
  EXPECT_TRUE(readMultipartForm(declared, {.maxBody = 10}).error().isOrWraps(errBodyTooLarge));
}

}  // namespace
}  // namespace tolvane::base::http
