#include "base/crypto/crypto.h"

#include <crypt.h>
#include <sys/random.h>
// Hashing goes through OpenSSL's SHA-256 block functions, which OpenSSL 3
// marks deprecated in favour of EVP. The EVP path (and the one-shot SHA256
// and HMAC built on it) loads the configuration file and the default
// provider on first use: megabytes of resident memory in a console whose
// idle work hashes file listings and session tokens and nothing else. The
// block functions run the same assembly without any of that.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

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

}  // namespace

Sha256Digest sha256(std::string_view data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

struct Sha256Hasher::State {
  SHA256_CTX ctx;
  State() { SHA256_Init(&ctx); }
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
  SHA256_Update(&state_->ctx, data.data(), data.size());
}

Sha256Digest Sha256Hasher::finish() {
  if (state_ == nullptr) state_ = new State;
  Sha256Digest out;
  SHA256_Final(out.data(), &state_->ctx);
  SHA256_Init(&state_->ctx);
  return out;
}

// HMAC (RFC 2104) over the block functions, for the reason given at the top.
Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  unsigned char block[kBlock] = {0};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, message.data(), message.size());
  Sha256Digest inner;
  SHA256_Final(inner.data(), &ctx);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, inner.data(), inner.size());
  Sha256Digest out;
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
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
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Result<void> checkKey(std::string_view key) {
  if (key.size() != 32) return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  return {};
}

Error cipherFailure() { return Error("cipher: AES-GCM operation failed"); }

}  // namespace

Result<std::string> seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (auto ok = checkKey(key); !ok) return std::unexpected(ok.error());
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());

  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce->data(), kNonceSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), dst) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst + kNonceSize, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + kNonceSize + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + kNonceSize + plaintext.size()) != 1) {
    return std::unexpected(cipherFailure());
  }
  return out;
}

Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (auto ok = checkKey(key); !ok) return std::unexpected(ok.error());
  if (sealed.size() < kNonceSize + kTagSize) return fail(errAuthFailed, "cipher: message authentication failed");

  std::size_t textSize = sealed.size() - kNonceSize - kTagSize;
  std::string out(textSize, '\0');
  const unsigned char* src = bytes(sealed);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), src) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (textSize > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                        src + kNonceSize, static_cast<int>(textSize)) != 1) {
    return std::unexpected(cipherFailure());
  }
  // The tag is only read here; OpenSSL does not modify it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(src + kNonceSize + textSize)) != 1) {
    return std::unexpected(cipherFailure());
  }
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + textSize, &len) != 1) {
    // Do not hand back plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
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
  OPENSSL_cleanse(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') {
    int err = errno;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return std::unexpected(Error::fromErrno("crypt", "", err == 0 ? EINVAL : err));
  }
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof *data);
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
  OPENSSL_cleanse(pw.data(), pw.size());
  bool same = out != nullptr && out[0] != '*' && constantTimeEqual(out, hash);
  OPENSSL_cleanse(data.get(), sizeof *data);
  if (!same) {
    return fail(errMismatchedHashAndPassword, "crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
  return {};
}

Result<int> bcryptCost(std::string_view hash) { return parseCost(hash); }

}  // namespace tolvane::base::crypto
