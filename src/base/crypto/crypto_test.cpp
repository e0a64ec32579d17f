/*
 * Checks digests, encodings, encryption and password hashing against fixed vectors, against a
 * second route to the same answer, and against input that has to be refused. The SHA-256 tests
 * send one message through the one-shot call and through the incremental hasher, and where the
 * processor allows it through the portable block function as well, expecting equal digests.
 * Sealing and bcrypt give different output on repeated calls, so those tests go round trip or feed
 * a stored result to the reading side. The tests share no state and can run in any order; within
 * one, an ASSERT stands before a result is dereferenced, since a failed result holds no value to
 * read.
 */
#include "base/crypto/crypto.h"
#include "base/crypto/sha256_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

namespace tolvane::base::crypto {
namespace {

// Feeds `data` to a hasher in pieces whose sizes cycle through `sizes`, so
// that the pieces straddle block boundaries in every way.
Sha256Digest hashInPieces(Sha256Hasher& hasher, std::string_view data, std::span<const std::size_t> sizes) {
  std::size_t next = 0;
  while (!data.empty()) {
    // The sizes must not be empty, for the modulo, and must include a non-zero one, or `data`
    // would never shrink. The last piece is cut to what is left: 55 bytes with sizes 1, 3, 64 go
    // in as 1, 3 and 51.
    const std::size_t n = std::min(sizes[next++ % sizes.size()], data.size());
    hasher.update(data.substr(0, n));
    hasher.update(std::string_view());  // nothing, from a null pointer
    data.remove_prefix(n);
  }
  return hasher.finish();
}

TEST(Crypto, Sha256Vectors) {
  // The FIPS 180-4 examples, the padding boundaries (55 bytes: the length
  // still fits the last block; 56 to 63: it spills into another; 64: a
  // whole block) and one million 'a'.
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  // The empty message gives hashInPieces nothing to loop over, so that case checks `finish` on a
  // hasher that got no update since it last started afresh.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The running offsets are 1, 4, 68, 195 and so on: the 64-byte piece starts at offset 4 and
  // crosses the boundary at 64, and the 127-byte piece runs from 68 to 195 across both 128 and
  // 192. That exercises a partly filled block being topped up before whole blocks follow.
  const std::size_t pieces[] = {1, 3, 64, 127, 1000, 4093, 65, 63};
  Sha256Hasher reused;  // finish starts afresh: one hasher serves every case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256Hex(c.message), c.want);
    EXPECT_EQ(hexEncode(hashInPieces(reused, c.message, pieces)), c.want);
    Sha256Hasher whole;
    whole.update(c.message);
    EXPECT_EQ(hexEncode(whole.finish()), c.want);
  }

  // A moved-from hasher starts afresh; the one it moved into keeps the state.
  Sha256Hasher from;
  from.update("ab");
  Sha256Hasher to = std::move(from);
  to.update("c");
  // Using `from` after the move is deliberate. It is fed before `to` is finished, so if the two
  // still shared a state, the bytes would mix and both digests would come out wrong.
  from.update("abc");
  EXPECT_EQ(hexEncode(to.finish()), cases[1].want);
  EXPECT_EQ(hexEncode(from.finish()), cases[1].want);
}

// Where the processor has the SHA extensions, they and the plain block
// function must agree on every length (around each block boundary, and over
// many blocks at once) and however the input is split.
TEST(Crypto, Sha256ExtensionsAgreeWithPlainBlockFunction) {
  // Without the extensions both sides of the comparison would run the same plain function, and the
  // test would pass without showing anything.
  if (!internal::sha256Accelerated()) GTEST_SKIP() << "this processor has no SHA extensions";
  std::string data(70000, '\0');
  // A xorshift generator with a fixed seed, so a failure repeats with the same bytes. The seed
  // must not be zero: shifts and xors of zero stay zero, and the data would be one repeated byte.
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  for (std::size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 127, 128, 129, 1000, 4096, 65537, 70000}) {
    const std::string_view part(data.data(), n);
    EXPECT_EQ(sha256(part), internal::sha256Portable(part)) << n << " bytes";
    Sha256Hasher hasher;
    // `substr` clamps the last piece, so 65 bytes go in as 37 and 28, the second crossing the
    // block boundary at 64. A length of 0 makes no update at all.
    for (std::size_t at = 0; at < n; at += 37) hasher.update(part.substr(at, 37));
    EXPECT_EQ(hasher.finish(), internal::sha256Portable(part)) << n << " bytes in pieces of 37";
  }
}

TEST(Crypto, HmacSha256Vectors) {
  // RFC 4231 cases 1 to 7 (case 5 compares the 128 bits it keeps), and keys
  // of exactly one block and one byte more, around where a key is hashed.
  struct Case {
    std::string name;
    std::string key;
    std::string message;
    std::string want;
  };
  std::string key25;
  for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231 case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4231 case 4", key25, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"4231 case 5", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"4231 case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4231 case 7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"64-byte key", std::string(64, 'k'), "block",
       "1b7ee2f78bbad5f9d29e0b4e5f639ae046d13e1763f1ebc7a439089c128f294a"},
      {"65-byte key", std::string(65, 'k'), "block",
       "205da1093ea96b1859b451191f3a71c6c93ec675f0872d8018cedab033bc8986"},
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    // The expected value sets how much is compared: 32 hex digits for the truncated case, the full
    // 64 for the others.
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.message)).substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST(Crypto, HexAndBase64) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Base64 works in groups of three bytes, so these lengths cover each remainder: 0, 3 and 255
  // leave none, 1, 4 and 256 leave one byte, 2 leaves two. The prefix of 256 holds every byte
  // value once.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string data = all.substr(0, n);
    EXPECT_EQ(hexDecode(hexEncode(data)).value(), data);
    for (Base64 a : {Base64::standard, Base64::url, Base64::rawStandard, Base64::rawUrl}) {
      auto back = base64Decode(base64Encode(data, a), a);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, data);
    }
  }
  EXPECT_EQ(hexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  // The bits of fb ff split into 111110, 111111 and 1111 filled up with two zeros, which are 62,
  // 63 and 60. The first two are the values where the standard and URL alphabets differ; 60 is '8'
  // in both.
  EXPECT_EQ(base64Encode("\xfb\xff", Base64::standard), "+/8=");
  EXPECT_EQ(base64Encode("\xfb\xff", Base64::rawUrl), "-_8");
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value(), "foobar");

  struct Bad {
    std::string text;
    Base64 alphabet;
    std::string want;
  };
  // The offset names the byte where decoding stopped: the foreign character, the end of the text
  // where padding was due, the '=' that a raw form does not take, the 'a' in place of a second
  // '=', or the first byte after complete padding. For a lone character it is the start of the
  // unfinished group.
  const Bad bad[] = {
      {"Zm9v-", Base64::standard, "illegal base64 data at input byte 4"},
      {"Zm8", Base64::standard, "illegal base64 data at input byte 3"},   // padding missing
      {"Zm8=", Base64::rawStandard, "illegal base64 data at input byte 3"},  // padding not allowed
      {"Zg=a", Base64::standard, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", Base64::standard, "illegal base64 data at input byte 4"},
      {"Z", Base64::rawStandard, "illegal base64 data at input byte 0"},
  };
  for (const auto& b : bad) {
    auto r = base64Decode(b.text, b.alphabet);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message(), b.want) << b.text;
    EXPECT_TRUE(r.error().isOrWraps(errInvalidEncoding));
  }
  // All three digits are valid here, so only the length can be at fault; the next input has an
  // even length, so only the digit can be.
  EXPECT_EQ(hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(hexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Crypto, RandomAndConstantTimeEqual) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest draws of 256 bits coincide with a chance of 2^-256, so equality means the generator
  // repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(constantTimeEqual("same", "same"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("same", "sama"));
  EXPECT_FALSE(constantTimeEqual("same", "same!"));
  EXPECT_FALSE(constantTimeEqual("xame", "same"));
  // The explicit length matters: built from the bare literal, both views would end at the NUL and
  // compare equal as "a".
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  // These bytes differ in the top bit alone, which a comparison that dropped or masked that bit
  // would miss.
  EXPECT_FALSE(constantTimeEqual(std::string(1, '\x80'), std::string(1, '\0')));
  EXPECT_TRUE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
}

TEST(Crypto, SealAndOpen) {
  std::string key(32, 'k');
  auto sealed = seal(key, "secret text", "context");
  ASSERT_TRUE(sealed.has_value());
  // nonce + ciphertext + tag
  EXPECT_EQ(sealed->size(), 12 + 11 + 16u);
  EXPECT_EQ(open(key, *sealed, "context").value(), "secret text");
  // Two seals of the same text differ (fresh nonce).
  EXPECT_NE(*sealed, seal(key, "secret text", "context").value());
  // An empty plaintext still yields 28 bytes, nonce and tag, and has to open as an empty success
  // rather than as an error.
  EXPECT_EQ(open(key, seal(key, "").value()).value(), "");

  // The published AES-256-GCM example with a 96-bit nonce and associated
  // data (McGrew and Viega, test case 16), in the sealed layout: what was
  // stored by any earlier build must still open.
  const auto h = [](std::string_view hex) { return hexDecode(hex).value(); };
  const std::string knownKey = h("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string knownAad = h("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string knownSealed = h(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  // Only `open` can be held to a fixed vector, because `seal` picks its own nonce. The 60-byte
  // ciphertext is not a multiple of 16, so a partial last block is covered too.
  auto known = open(knownKey, knownSealed, knownAad);
  ASSERT_TRUE(known.has_value()) << known.error().message();
  EXPECT_EQ(hexEncode(*known),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");

  std::string flipped = *sealed;
  // Offset 14 lies past the 12-byte nonce, in the third byte of the 11-byte ciphertext.
  flipped[14] ^= 1;
  std::string otherKey(32, 'x');
  struct Case {
    const char* name;
    std::string key;
    std::string sealed;
    std::string aad;
  };
  // The truncated input keeps 20 bytes, fewer than the 28 that nonce and tag alone take, so no tag
  // can be split off; it must still report the same kind as a failed tag check.
  const Case bad[] = {
      {"tampered ciphertext", key, flipped, "context"},
      {"wrong aad", key, *sealed, "other"},
      {"wrong key", otherKey, *sealed, "context"},
      {"truncated", key, sealed->substr(0, 20), "context"},
  };
  for (const auto& c : bad) {
    auto r = open(c.key, c.sealed, c.aad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().isOrWraps(errAuthFailed)) << c.name;
  }
  EXPECT_FALSE(seal("short", "x").has_value());
}

TEST(Crypto, BcryptHashAndCompare) {
  // Cost 4 is the minimum, which keeps the test quick.
  auto hash = bcryptHash("correct horse", 4);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(hash->substr(0, 7), "$2b$04$");
  EXPECT_EQ(bcryptCost(*hash).value(), 4);
  EXPECT_TRUE(bcryptCompare(*hash, "correct horse").has_value());
  auto wrong = bcryptCompare(*hash, "correct horsf");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().isOrWraps(errMismatchedHashAndPassword));

  // A password with a NUL must not verify against the hash of its prefix.
  EXPECT_FALSE(bcryptCompare(*hash, std::string("correct horse\0tail", 18)).has_value());

  // Published vectors of the other prefixes.
  struct Vector {
    std::string hash;
    std::string password;
  };
  // The third password has exactly 72 characters before "chars after 72 are ignored" and still
  // matches: comparing accepts an overlong password and uses its first 72 bytes, whereas
  // bcryptHash refuses to make a hash from one.
  const Vector vectors[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored"},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
  };
  for (const auto& v : vectors) {
    auto r = bcryptCompare(v.hash, v.password);
    EXPECT_TRUE(r.has_value()) << v.hash << ": " << (r ? "" : r.error().message());
  }

  // Only bcrypt hashes are accepted: other crypt schemes (some of which
  // ignore most of the password) must not verify anything.
  for (std::string other : {"$1$saltsalt$qjXMvbEw8oaL.CzflDugX/", "abJnggxhB/yWI",
                            "$2x$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "$2b$04$short"}) {
    auto r = bcryptCompare(other, "password");
    ASSERT_FALSE(r.has_value()) << other;
    // The kind must be errInvalidHash, not a mismatch, so a caller can tell an unusable stored
    // hash from a wrong password. "$2b$04$short" shows that a valid prefix is not enough.
    EXPECT_TRUE(r.error().isOrWraps(errInvalidHash)) << other;
  }
}

TEST(Crypto, BcryptRefusesPasswordsItWouldShorten) {
  // One byte over the limit is refused, and the 72 bytes tried below are accepted, which pins the
  // boundary from both sides.
  auto tooLong = bcryptHash(std::string(73, 'a'), 4);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(tooLong.error().isOrWraps(errPasswordTooLong));
  EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(bcryptHash(std::string(72, 'a'), 4).has_value());

  auto nul = bcryptHash(std::string("abc\0def", 7), 4);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().isOrWraps(errPasswordHasNUL));

  // 32 is one above kBcryptMaxCost. Too high a cost is an error, while too low a one is replaced
  // by the default.
  EXPECT_FALSE(bcryptHash("x", 32).has_value());
}

TEST(Crypto, BcryptHonoursCost) {
  // 12 differs from the default of 10, so a cost that was ignored would show.
  auto hash = bcryptHash("pw", 12);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(bcryptCost(*hash).value(), 12);
  // Below the minimum means the default cost.
  EXPECT_EQ(bcryptCost(bcryptHash("pw", 0).value()).value(), kBcryptDefaultCost);
}

}  // namespace
}  // namespace tolvane::base::crypto
