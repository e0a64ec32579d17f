// Hashing, message authentication, randomness, encodings, authenticated
// encryption and password hashing: the few primitives the console needs.
// SHA-256, HMAC, the comparison and the encodings are our own code,
// randomness comes from the kernel (getrandom) and bcrypt from libcrypt.
// Only AES-256-GCM (`seal`, `open`) uses OpenSSL, whose libcrypto is opened
// by the first of those calls rather than linked: a system without it fails
// those two calls with errLibraryUnavailable (base/dl/shared_library.h) and
// nothing else.
//
// Byte strings are passed as std::string_view / std::string (any byte value,
// NUL included); fixed-size digests come back as std::array.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base::crypto {

// ---- digests ----------------------------------------------------------------

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of `data`.
Sha256Digest sha256(std::string_view data);
// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 fed piece by piece, for data too large or too scattered to gather
// first; `finish` gives what `sha256` gives for the concatenation. Not
// thread-safe; movable, not copyable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  void update(std::string_view data);
  // The digest of everything fed so far; the hasher then starts afresh.
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

// HMAC-SHA-256 of `message` under `key` (any key length).
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// ---- randomness and comparison ------------------------------------------------

// `n` bytes from the operating system's cryptographic generator. Fails only
// when the generator cannot be seeded.
Result<std::string> randomBytes(std::size_t n);

// True when `a` and `b` hold the same bytes. The time taken depends on the
// lengths only, never on where the contents differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// ---- encodings --------------------------------------------------------------

extern const ErrorKind errInvalidEncoding;  // bad hex or base64 input

// Lower-case hex of `data`.
std::string hexEncode(std::string_view data);
std::string hexEncode(std::span<const unsigned char> data);
// Decodes hex of either case. Errors (kind errInvalidEncoding) read as
// "encoding/hex: invalid byte: U+0067 'g'" and "encoding/hex: odd length hex string".
Result<std::string> hexDecode(std::string_view text);

enum class Base64 {
  standard,     // "+/" with "=" padding
  url,          // "-_" with "=" padding
  rawStandard,  // "+/" without padding
  rawUrl,       // "-_" without padding
};

std::string base64Encode(std::string_view data, Base64 alphabet = Base64::standard);
// Padding must be exactly as the alphabet requires (none for the raw forms,
// complete for the padded ones); "\r" and "\n" are skipped. Errors (kind errInvalidEncoding) read as
// "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text, Base64 alphabet = Base64::standard);

// ---- authenticated encryption -------------------------------------------------

extern const ErrorKind errAuthFailed;  // "cipher: message authentication failed"

// AES-256-GCM with a fresh random nonce. The sealed form is
//   nonce (12 bytes) || ciphertext (same length as plaintext) || tag (16 bytes)
// and `aad` is authenticated but not stored. `key` must be 32 bytes. The
// first call of `seal` or `open` opens libcrypto; where it cannot be opened,
// both fail with an error wrapping dl::errLibraryUnavailable.
Result<std::string> seal(std::string_view key, std::string_view plaintext, std::string_view aad = {});
// Reverses `seal`. A wrong key, a changed byte, a different `aad` or a
// truncated input all fail with kind errAuthFailed.
Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view aad = {});

// ---- bcrypt -------------------------------------------------------------------

extern const ErrorKind errPasswordTooLong;            // "bcrypt: password length exceeds 72 bytes"
extern const ErrorKind errPasswordHasNUL;             // "bcrypt: password contains a NUL byte"
extern const ErrorKind errMismatchedHashAndPassword;  // the password does not match
extern const ErrorKind errInvalidHash;                // not a "$2a$"/"$2b$"/"$2y$" hash

inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
inline constexpr int kBcryptDefaultCost = 10;

// A "$2b$" bcrypt hash of `password` at `cost` (below the minimum means the
// default cost; above the maximum is an error). Passwords over 72 bytes or
// holding a NUL byte are refused rather than silently shortened. Costs about
// 2^cost key expansions (~250 ms at cost 12).
Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptDefaultCost);
// Succeeds when `password` matches `hash` ("$2a$", "$2b$" or "$2y$"); fails
// with errMismatchedHashAndPassword otherwise (also for a password holding a
// NUL byte, which the hash could not have been made from), or errInvalidHash.
Result<void> bcryptCompare(std::string_view hash, std::string_view password);
// The cost a bcrypt hash was made with.
Result<int> bcryptCost(std::string_view hash);

}  // namespace tolvane::base::crypto
