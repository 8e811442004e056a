/*
 * Checks the body cipher through its in-place calls: a published AES block, the unpadding rule,
 * the kind-0 XOR, kinds that cannot encrypt, and how key length is handled. The tests encrypt a
 * buffer, then compare its bytes or the length that DecryptInPlace returns. EncryptInPlace expects
 * a body that is already padded, so the AES tests pass whole 16-byte blocks and set the padding
 * byte themselves.
 */
#include "chatcore/protocol/session_cipher.h"

#include <gtest/gtest.h>

#include "chatcore/protocol/testing/test_util.h"

namespace VeskCloud {
namespace {

using testing::Hex;
using testing::ToHex;

// Building from iterators keeps zero bytes, such as the leading 00 of the key below, where a
// conversion from a C string would stop.
std::string KeyString(const std::vector<uint8_t>& k) { return std::string(k.begin(), k.end()); }

TEST(SessionCipher, Fips197AesVector) {
  SessionCipher c;
  c.Set(1, KeyString(Hex("000102030405060708090a0b0c0d0e0f")));
  auto block = Hex("00112233445566778899aabbccddeeff");
  c.EncryptInPlace(block.data(), block.size());
  EXPECT_EQ(ToHex(block), ToHex(Hex("69c4e0d86a7b0430d8cdb78070b4c55a")));
  // 16-byte body whose last byte is 0x5a (> 16): nothing is removed.
  EXPECT_EQ(c.DecryptInPlace(block.data(), block.size()), 16u);
  EXPECT_EQ(ToHex(block), ToHex(Hex("00112233445566778899aabbccddeeff")));
}

TEST(SessionCipher, UnpaddingRule) {
  SessionCipher c;
  c.Set(1, "0123456789abcdef");
  struct Case {
    size_t len;
    uint8_t last;
    size_t expected;
  } cases[] = {
      {32, 0, 32},   // last byte 0 removes nothing
      {32, 5, 27},   // removes five
      {32, 16, 16},  // a full block of padding
      {32, 17, 32},  // over 16: passed on as is
      {16, 16, 0},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> body(k.len, 0x33);
    // The final byte alone decides the cut: for {32, 5} the four bytes before the 5 stay 0x33, and
    // 27 is still returned.
    body.back() = k.last;
    std::vector<uint8_t> sent = body;
    c.EncryptInPlace(sent.data(), sent.size());
    EXPECT_EQ(c.DecryptInPlace(sent.data(), sent.size()), k.expected)
        << k.len << "/" << int(k.last);
    EXPECT_EQ(sent, body);
  }
  // A length that is not a multiple of 16: whole blocks decrypt, the tail
  // stays, and nothing is removed.
  std::vector<uint8_t> odd(20, 1);
  // The tail ends in 1, which would remove one byte from a whole-block body, yet 20 must come back
  // because 20 is not a multiple of 16.
  c.EncryptInPlace(odd.data(), 16);
  EXPECT_EQ(c.DecryptInPlace(odd.data(), odd.size()), 20u);
  EXPECT_EQ(odd, std::vector<uint8_t>(20, 1));
}

TEST(SessionCipher, ScrambleIsItsOwnInverseWithEitherKey) {
  for (bool alt : {false, true}) {
    SessionCipher c(alt);
    // 19 is not a multiple of the 8-byte key, so the key repeats twice and stops partway: byte 18
    // is XORed with key[2].
    std::vector<uint8_t> body(19);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    auto sent = body;
    c.EncryptInPlace(sent.data(), sent.size());
    const uint8_t* key = SessionCipher::ScrambleKey(alt);
    for (size_t i = 0; i < body.size(); ++i) EXPECT_EQ(sent[i], body[i] ^ key[i % 8]);
    EXPECT_EQ(c.DecryptInPlace(sent.data(), sent.size()), body.size());
    EXPECT_EQ(sent, body);
  }
  EXPECT_EQ(ToHex(SessionCipher::ScrambleKey(false), 8), "5a 3c 96 e1 27 4b d8 0f");
  EXPECT_EQ(ToHex(SessionCipher::ScrambleKey(true), 8), "a7 19 6e c2 58 f3 0b 84");
}

TEST(SessionCipher, UnusableKindLeavesBodyAndLogs) {
  testing::LogRecorder log;
  for (auto [kind, key] : {std::pair<int, std::string>{1, ""}, {7, "x"}}) {
    SessionCipher c;
    c.Set(kind, key);
    std::vector<uint8_t> body(16, 9);
    c.EncryptInPlace(body.data(), body.size());
    EXPECT_EQ(body, std::vector<uint8_t>(16, 9));
  }
  // Checked after the loop, so one matching line from either case satisfies it.
  EXPECT_TRUE(log.Has("P-reason-C;;;EncryptBuff;;;type error"));
}

TEST(SessionCipher, ShortKeyIsZeroExtendedLongKeyTruncated) {
  SessionCipher shortk, zeroext, longk, first16;
  shortk.Set(1, "abc");
  zeroext.Set(1, std::string("abc") + std::string(13, '\0'));
  longk.Set(1, "0123456789abcdefXYZ");
  first16.Set(1, "0123456789abcdef");
  std::vector<uint8_t> a(16, 1), b(16, 1), c(16, 1), d(16, 1);
  shortk.EncryptInPlace(a.data(), 16);
  zeroext.EncryptInPlace(b.data(), 16);
  longk.EncryptInPlace(c.data(), 16);
  first16.EncryptInPlace(d.data(), 16);
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, d);
  // Keeps the two equalities from passing when encryption does nothing or ignores the key.
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace VeskCloud
