#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

namespace tolvane::base::crypto {
namespace {

TEST(Crypto, DigestVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // HMAC-SHA-256 vectors of RFC 4231 (cases 1, 2 and 6: short, text and
  // longer-than-a-block keys).
  struct Case {
    std::string key;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.message)), c.want) << c.message;
}

TEST(Crypto, HexAndBase64) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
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
  EXPECT_EQ(base64Encode("\xfb\xff", Base64::standard), "+/8=");
  EXPECT_EQ(base64Encode("\xfb\xff", Base64::rawUrl), "-_8");
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value(), "foobar");

  struct Bad {
    std::string text;
    Base64 alphabet;
    std::string want;
  };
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
  EXPECT_EQ(hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(hexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Crypto, RandomAndConstantTimeEqual) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(constantTimeEqual("same", "same"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("same", "sama"));
  EXPECT_FALSE(constantTimeEqual("same", "same!"));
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
  EXPECT_EQ(open(key, seal(key, "").value()).value(), "");

  std::string flipped = *sealed;
  flipped[14] ^= 1;
  std::string otherKey(32, 'x');
  struct Case {
    const char* name;
    std::string key;
    std::string sealed;
    std::string aad;
  };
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
    EXPECT_TRUE(r.error().isOrWraps(errInvalidHash)) << other;
  }
}

TEST(Crypto, BcryptRefusesPasswordsItWouldShorten) {
  auto tooLong = bcryptHash(std::string(73, 'a'), 4);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(tooLong.error().isOrWraps(errPasswordTooLong));
  EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(bcryptHash(std::string(72, 'a'), 4).has_value());

  auto nul = bcryptHash(std::string("abc\0def", 7), 4);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().isOrWraps(errPasswordHasNUL));

  EXPECT_FALSE(bcryptHash("x", 32).has_value());
}

TEST(Crypto, BcryptHonoursCost) {
  auto hash = bcryptHash("pw", 12);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(bcryptCost(*hash).value(), 12);
  // Below the minimum means the default cost.
  EXPECT_EQ(bcryptCost(bcryptHash("pw", 0).value()).value(), kBcryptDefaultCost);
}

}  // namespace
}  // namespace tolvane::base::crypto
