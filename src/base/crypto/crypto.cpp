#include "base/crypto/crypto.h"

#include <crypt.h>
#include <string.h>  // explicit_bzero
#include <sys/random.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/crypto/openssl_api.h"
#include "base/crypto/sha256_internal.h"
#include "base/text/strings.h"

namespace tolvane::base::crypto {

const ErrorKind errInvalidEncoding{"invalid encoding"};
const ErrorKind errAuthFailed{"cipher: message authentication failed"};
const ErrorKind errPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};
const ErrorKind errPasswordHasNUL{"bcrypt: password contains a NUL byte"};
const ErrorKind errMismatchedHashAndPassword{"crypto/bcrypt: hashedPassword is not the hash of the given password"};
const ErrorKind errInvalidHash{"crypto/bcrypt: invalid hash"};

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Overwrites a secret in a way the compiler may not drop as a dead store.
void wipe(void* p, std::size_t n) { ::explicit_bzero(p, n); }

}  // namespace

// ---- SHA-256 (FIPS 180-4) ---------------------------------------------------------
//
// Our own: the idle console hashes file listings and session tokens, and
// taking SHA-256 from the crypto library would map that library into every
// console (and its one-shot forms load its configuration and providers).
// Plain C++ hashes a few hundred megabytes a second, enough for those
// callers; where the processor has the SHA extensions (most x86-64 of the
// last years) they hash the blocks, some five times faster, which the
// static files' ETag (every embedded file, hashed once) notices.

namespace {

constexpr std::size_t kSha256Block = 64;

constexpr std::uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kSha256Initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t loadBigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The block function in plain C++.
void compressBlocksPortable(std::uint32_t h[8], const unsigned char* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += kSha256Block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = loadBigEndian32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = hh + s1 + ch + kSha256K[t] + w[t];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + maj;
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

#if defined(__x86_64__)

// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1
// shuffles their block function uses.
bool detectShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// The block function on the SHA extensions. They keep the working
// variables as two vectors, ABEF and CDGH; each sha256rnds2 runs two rounds,
// and sha256msg1/sha256msg2 extend the message schedule four words at a
// time: W[t..t+3] from W[t-16..t-1].
__attribute__((target("sha,sse4.1,ssse3"))) void compressBlocksWithShaExtensions(std::uint32_t h[8],
                                                                                  const unsigned char* data,
                                                                                  std::size_t blocks) {
  // Reverses the bytes of each 32-bit word: the message is big endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  abcd = _mm_shuffle_epi32(abcd, 0xB1);                 // B A D C
  efgh = _mm_shuffle_epi32(efgh, 0x1B);                 // H G F E
  __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);        // F E B A
  __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);     // H G D C
  for (; blocks > 0; --blocks, data += kSha256Block) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
    }
    for (int group = 0; group < 16; ++group) {
      __m128i& current = w[group & 3];
      const __m128i wk =
          _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * group)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
      if (group < 12) {
        // W[t+16..t+19] = sigma1 terms + W[t+9..t+12] + sigma0 terms + W[t..t+3].
        const __m128i& next = w[(group + 1) & 3];
        const __m128i& third = w[(group + 2) & 3];
        const __m128i& last = w[(group + 3) & 3];
        __m128i extended = _mm_sha256msg1_epu32(current, next);
        extended = _mm_add_epi32(extended, _mm_alignr_epi8(last, third, 4));
        current = _mm_sha256msg2_epu32(extended, last);
      }
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));     // D C B A
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));  // H G F E
}

#else

bool detectShaExtensions() { return false; }

void compressBlocksWithShaExtensions(std::uint32_t h[8], const unsigned char* data, std::size_t blocks) {
  compressBlocksPortable(h, data, blocks);
}

#endif

const bool kShaExtensions = detectShaExtensions();

// The hash state between blocks: the chaining value, the bytes of a block
// not yet complete, and the message length so far.
struct Sha256Context {
  std::uint32_t h[8];
  unsigned char pending[kSha256Block];
  std::size_t pendingSize;
  std::uint64_t totalBytes;
  // Whether the blocks go through the SHA extensions.
  bool accelerated;

  explicit Sha256Context(bool useShaExtensions = kShaExtensions) : accelerated(useShaExtensions) { reset(); }

  void reset() {
    std::memcpy(h, kSha256Initial, sizeof h);
    pendingSize = 0;
    totalBytes = 0;
  }

  // Compresses `blocks` whole 64-byte blocks into the chaining value.
  void compress(const unsigned char* data, std::size_t blocks) {
    if (accelerated) {
      compressBlocksWithShaExtensions(h, data, blocks);
    } else {
      compressBlocksPortable(h, data, blocks);
    }
  }

  void update(const unsigned char* data, std::size_t size) {
    if (size == 0) return;  // `data` may then be null, which memcpy must not see
    totalBytes += size;
    if (pendingSize > 0) {
      const std::size_t take = std::min(size, kSha256Block - pendingSize);
      std::memcpy(pending + pendingSize, data, take);
      pendingSize += take;
      data += take;
      size -= take;
      if (pendingSize < kSha256Block) return;
      compress(pending, 1);
      pendingSize = 0;
    }
    if (const std::size_t blocks = size / kSha256Block; blocks > 0) {
      compress(data, blocks);
      data += blocks * kSha256Block;
      size -= blocks * kSha256Block;
    }
    if (size > 0) {
      std::memcpy(pending, data, size);
      pendingSize = size;
    }
  }

  void update(std::string_view data) { update(bytes(data), data.size()); }

  // Pads the message (a 1 bit, zeros, the length in bits as 64 bits big
  // endian) and gives the digest. The context must be reset before reuse.
  Sha256Digest finish() {
    const std::uint64_t bits = totalBytes * 8;
    pending[pendingSize++] = 0x80;
    if (pendingSize > kSha256Block - 8) {
      std::memset(pending + pendingSize, 0, kSha256Block - pendingSize);
      compress(pending, 1);
      pendingSize = 0;
    }
    std::memset(pending + pendingSize, 0, kSha256Block - 8 - pendingSize);
    for (int i = 0; i < 8; ++i) pending[kSha256Block - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(pending, 1);
    Sha256Digest out;
    for (int i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<unsigned char>(h[i] >> 24);
      out[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
      out[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
      out[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
    return out;
  }

  void wipeState() { wipe(this, sizeof *this); }
};

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Context ctx;
  ctx.update(data);
  return ctx.finish();
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

namespace internal {

bool sha256Accelerated() { return kShaExtensions; }

Sha256Digest sha256Portable(std::string_view data) {
  Sha256Context ctx(false);
  ctx.update(data);
  return ctx.finish();
}

}  // namespace internal

struct Sha256Hasher::State {
  Sha256Context ctx;
};

Sha256Hasher::Sha256Hasher() : state_(new State) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}
Sha256Hasher::~Sha256Hasher() { delete state_; }

void Sha256Hasher::update(std::string_view data) {
  if (state_ == nullptr) state_ = new State;  // used after a move
  state_->ctx.update(data);
}

Sha256Digest Sha256Hasher::finish() {
  if (state_ == nullptr) state_ = new State;
  Sha256Digest out = state_->ctx.finish();
  state_->ctx.reset();
  return out;
}

// HMAC (RFC 2104) over SHA-256.
Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  unsigned char block[kSha256Block] = {0};
  if (key.size() > kSha256Block) {
    Sha256Digest hashed = sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
    wipe(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kSha256Block];
  for (std::size_t i = 0; i < kSha256Block; ++i) pad[i] = block[i] ^ 0x36;
  Sha256Context ctx;
  ctx.update(pad, kSha256Block);
  ctx.update(message);
  Sha256Digest inner = ctx.finish();
  for (std::size_t i = 0; i < kSha256Block; ++i) pad[i] = block[i] ^ 0x5c;
  ctx.reset();
  ctx.update(pad, kSha256Block);
  ctx.update(inner.data(), inner.size());
  Sha256Digest out = ctx.finish();
  wipe(block, sizeof block);
  wipe(pad, sizeof pad);
  ctx.wipeState();
  return out;
}

Result<std::string> randomBytes(std::size_t n) {
  // Straight from the kernel's generator: it blocks only until the generator
  // is first seeded at boot, and needs none of OpenSSL's set-up.
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastErrno("crypto/rand: the random number generator failed"));
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths are not secret; the contents are.
  if (a.size() != b.size()) return false;
  const unsigned char* pa = bytes(a);
  const unsigned char* pb = bytes(b);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(pa[i] ^ pb[i]);
    // The empty statement hides `diff` from the optimiser, which could
    // otherwise stop the loop at the first difference: every byte is read.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

// ---- hex ------------------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

Error invalidHexByte(unsigned char c) {
  std::string shown;
  if (c >= 0x20 && c < 0x7f) {
    shown = fmt::format(" '{}'", static_cast<char>(c));
  }
  return Error(errInvalidEncoding, fmt::format("encoding/hex: invalid byte: U+{:04X}{}", c, shown));
}

}  // namespace

std::string hexEncode(std::string_view data) { return hexEncode(std::span(bytes(data), data.size())); }

std::string hexEncode(std::span<const unsigned char> data) {
  std::string out(data.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char b : data) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = text::hexDigitValue(text[i]);
    if (hi < 0) return std::unexpected(invalidHexByte(static_cast<unsigned char>(text[i])));
    int lo = text::hexDigitValue(text[i + 1]);
    if (lo < 0) return std::unexpected(invalidHexByte(static_cast<unsigned char>(text[i + 1])));
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 == 1) {
    // A bad final byte is reported before the odd length.
    if (text::hexDigitValue(text.back()) < 0) {
      return std::unexpected(invalidHexByte(static_cast<unsigned char>(text.back())));
    }
    return fail(errInvalidEncoding, "encoding/hex: odd length hex string");
  }
  return out;
}

// ---- base64 ---------------------------------------------------------------------

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct DecodeTable {
  signed char value[256];
  constexpr explicit DecodeTable(const char* alphabet) : value{} {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};

constexpr DecodeTable kStdTable(kStdAlphabet);
constexpr DecodeTable kUrlTable(kUrlAlphabet);

bool isUrl(Base64 a) { return a == Base64::url || a == Base64::rawUrl; }
bool isPadded(Base64 a) { return a == Base64::standard || a == Base64::url; }

Error illegalBase64(std::size_t at) {
  return Error(errInvalidEncoding, fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

std::string base64Encode(std::string_view data, Base64 alphabet) {
  const char* table = isUrl(alphabet) ? kUrlAlphabet : kStdAlphabet;
  bool pad = isPadded(alphabet);
  std::size_t full = data.size() / 3;
  std::size_t rest = data.size() % 3;
  std::size_t size = full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  std::string out(size, '\0');
  const unsigned char* in = bytes(data);
  char* p = out.data();
  for (std::size_t i = 0; i < full; ++i, in += 3) {
    unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
    *p++ = table[(v >> 18) & 63];
    *p++ = table[(v >> 12) & 63];
    *p++ = table[(v >> 6) & 63];
    *p++ = table[v & 63];
  }
  if (rest != 0) {
    unsigned v = unsigned{in[0]} << 16;
    if (rest == 2) v |= unsigned{in[1]} << 8;
    *p++ = table[(v >> 18) & 63];
    *p++ = table[(v >> 12) & 63];
    if (rest == 2) {
      *p++ = table[(v >> 6) & 63];
    } else if (pad) {
      *p++ = '=';
    }
    if (pad) *p++ = '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64 alphabet) {
  const DecodeTable& table = isUrl(alphabet) ? kUrlTable : kStdTable;
  bool pad = isPadded(alphabet);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);

  unsigned quantum = 0;  // bits collected so far
  int count = 0;         // characters in the current quantum
  std::size_t i = 0;
  std::size_t lastCharAt = 0;  // for the error of a lone final character
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = table.value[c];
    if (v < 0) return std::unexpected(illegalBase64(i));
    quantum = (quantum << 6) | static_cast<unsigned>(v);
    lastCharAt = i;
    if (++count == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      count = 0;
    }
  }

  if (count == 1) return std::unexpected(illegalBase64(lastCharAt));
  if (i < text.size()) {
    // Padding: only allowed for padded alphabets, only to complete a
    // quantum, and nothing but line breaks may follow it.
    if (!pad || count < 2) return std::unexpected(illegalBase64(i));
    int need = 4 - count;
    std::size_t j = i;
    while (j < text.size() && need > 0) {
      char c = text[j];
      if (c == '\r' || c == '\n') {
        ++j;
        continue;
      }
      if (c != '=') return std::unexpected(illegalBase64(j));
      --need;
      ++j;
    }
    if (need > 0) return std::unexpected(illegalBase64(text.size()));
    for (; j < text.size(); ++j) {
      if (text[j] != '\r' && text[j] != '\n') return std::unexpected(illegalBase64(j));
    }
  } else if (pad && count != 0) {
    return std::unexpected(illegalBase64(text.size()));
  }

  // Like the common decoders, unused low bits of the last character are
  // ignored rather than refused.
  if (count == 2) {
    out.push_back(static_cast<char>(quantum >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(quantum >> 10));
    out.push_back(static_cast<char>(quantum >> 2));
  }
  return out;
}

// ---- AES-256-GCM ------------------------------------------------------------------

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The cipher comes from libcrypto, opened by the first seal or open (see
// openssl_api.h): only the cloud provider settings encrypt anything.
using internal::LibCrypto;

// Frees a cipher context through the table it was made with.
class CipherCtx {
 public:
  explicit CipherCtx(const LibCrypto& api) : api_(api), ctx_(api.EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() {
    if (ctx_ != nullptr) api_.EVP_CIPHER_CTX_free(ctx_);
  }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;

  EVP_CIPHER_CTX* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  const LibCrypto& api_;
  EVP_CIPHER_CTX* ctx_;
};

// The table, or why the library could not be opened.
Result<const LibCrypto*> cipherLibrary() {
  const auto& api = internal::libCrypto();
  if (!api) return std::unexpected(Error::wrapPrefix("crypto/aes", api.error()));
  return *api;
}

Result<void> checkKey(std::string_view key) {
  if (key.size() != 32) return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  return {};
}

Error cipherFailure() { return Error("cipher: AES-GCM operation failed"); }

}  // namespace

Result<std::string> seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (auto ok = checkKey(key); !ok) return std::unexpected(ok.error());
  auto lib = cipherLibrary();
  if (!lib) return std::unexpected(lib.error());
  const LibCrypto& api = **lib;
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());

  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce->data(), kNonceSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());

  CipherCtx ctx(api);
  int len = 0;
  if (!ctx || api.EVP_EncryptInit_ex(ctx.get(), api.EVP_aes_256_gcm(), nullptr, bytes(key), dst) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (!aad.empty() && api.EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (!plaintext.empty() &&
      api.EVP_EncryptUpdate(ctx.get(), dst + kNonceSize, &len, bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1) {
    return std::unexpected(cipherFailure());
  }
  if (api.EVP_EncryptFinal_ex(ctx.get(), dst + kNonceSize + plaintext.size(), &len) != 1 ||
      api.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + kNonceSize + plaintext.size()) != 1) {
    return std::unexpected(cipherFailure());
  }
  return out;
}

Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (auto ok = checkKey(key); !ok) return std::unexpected(ok.error());
  if (sealed.size() < kNonceSize + kTagSize) return fail(errAuthFailed, "cipher: message authentication failed");
  auto lib = cipherLibrary();
  if (!lib) return std::unexpected(lib.error());
  const LibCrypto& api = **lib;

  std::size_t textSize = sealed.size() - kNonceSize - kTagSize;
  std::string out(textSize, '\0');
  const unsigned char* src = bytes(sealed);
  CipherCtx ctx(api);
  int len = 0;
  if (!ctx || api.EVP_DecryptInit_ex(ctx.get(), api.EVP_aes_256_gcm(), nullptr, bytes(key), src) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (!aad.empty() && api.EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (textSize > 0 && api.EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                            src + kNonceSize, static_cast<int>(textSize)) != 1) {
    return std::unexpected(cipherFailure());
  }
  // The tag is only read here; OpenSSL does not modify it.
  if (api.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                              const_cast<unsigned char*>(src + kNonceSize + textSize)) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (api.EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + textSize, &len) != 1) {
    // Do not hand back plaintext that failed authentication.
    wipe(out.data(), out.size());
    return fail(errAuthFailed, "cipher: message authentication failed");
  }
  return out;
}

// ---- bcrypt -----------------------------------------------------------------------

namespace {

constexpr std::size_t kBcryptMaxPassword = 72;
// "$2b$" + 2 cost digits + "$" + 22 salt characters + 31 hash characters.
constexpr std::size_t kBcryptHashSize = 60;

bool hasBcryptPrefix(std::string_view hash) {
  return hash.size() >= 4 && hash[0] == '$' && hash[1] == '2' && hash[3] == '$' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y');
}

Result<int> parseCost(std::string_view hash) {
  if (hash.size() != kBcryptHashSize || !hasBcryptPrefix(hash) || hash[6] != '$') {
    return fail(errInvalidHash, "crypto/bcrypt: invalid hash");
  }
  char d1 = hash[4];
  char d2 = hash[5];
  if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9') return fail(errInvalidHash, "crypto/bcrypt: invalid hash");
  int cost = (d1 - '0') * 10 + (d2 - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return fail(errInvalidHash, "crypto/bcrypt: invalid hash");
  return cost;
}

// crypt_data is 32 KiB: too big for small thread stacks, and a thread_local
// would add it to every thread of the process.
std::unique_ptr<crypt_data> newCryptData() { return std::make_unique<crypt_data>(); }

}  // namespace

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword) return fail(errPasswordTooLong, "bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return fail(errPasswordHasNUL, "bcrypt: password contains a NUL byte");
  }
  if (cost < kBcryptMinCost) cost = kBcryptDefaultCost;
  if (cost > kBcryptMaxCost) {
    return fail(fmt::format("crypto/bcrypt: cost {} is outside allowed range ({},{})", cost, kBcryptMinCost,
                            kBcryptMaxCost));
  }

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: libcrypt reads the operating system's generator itself.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::unexpected(Error::lastErrno("crypt_gensalt"));
  }
  std::string pw(password);  // NUL-terminated copy
  auto data = newCryptData();
  errno = 0;
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  wipe(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') {
    int err = errno;
    wipe(data.get(), sizeof *data);
    return std::unexpected(Error::fromErrno("crypt", "", err == 0 ? EINVAL : err));
  }
  std::string hash(out);
  wipe(data.get(), sizeof *data);
  return hash;
}

Result<void> bcryptCompare(std::string_view hash, std::string_view password) {
  if (auto cost = parseCost(hash); !cost) return std::unexpected(cost.error());
  // crypt_r stops at the first NUL, so "abc\0xyz" would verify against the
  // hash of "abc". No stored hash comes from such a password.
  if (password.find('\0') != std::string_view::npos) {
    return fail(errMismatchedHashAndPassword, "crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
  std::string pw(password);
  std::string setting(hash);
  auto data = newCryptData();
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  wipe(pw.data(), pw.size());
  bool same = out != nullptr && out[0] != '*' && constantTimeEqual(out, hash);
  wipe(data.get(), sizeof *data);
  if (!same) {
    return fail(errMismatchedHashAndPassword, "crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
  return {};
}

Result<int> bcryptCost(std::string_view hash) { return parseCost(hash); }

}  // namespace tolvane::base::crypto
