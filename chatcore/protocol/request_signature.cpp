/*
 * Signs and checks request bodies with eight hex characters of an MD5 digest, kept in the body's
 * first eight bytes. Both sides hash those bytes as zeros, so the signer and the checker must
 * change together.
 */
#include "chatcore/protocol/request_signature.h"

#include <openssl/evp.h>

#include <cstring>

namespace VeskCloud {

std::string Md5Hex(const uint8_t* data, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr) != 1 || n != 16) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

void SignRequestBody(uint8_t* body, size_t len) {
  if (len < 8) return;
  std::memset(body, 0, 8);
  // The digest stops 8 bytes before the end: with len 20 it covers body[0, 12), that is eight
  // zeros and then body[8, 12).
  const std::string hex = Md5Hex(body, len - 8);
  if (hex.size() == 32) std::memcpy(body, hex.data() + 16, 8);
}

bool CheckRequestSignature(const uint8_t* body, size_t len) {
  if (len < 8) return false;
  // Digest the body as the signer saw it: signature bytes zeroed.
  const size_t covered = len - 8;
  static constexpr uint8_t kZero[8] = {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Below len 16 fewer than 8 bytes are covered, so fewer zeros are hashed: len 12 gives 4.
  const size_t zeros = covered < 8 ? covered : 8;
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kZero, zeros) == 1 &&
            (covered <= 8 || EVP_DigestUpdate(ctx, body + 8, covered - 8) == 1) &&
            EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n == 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  // Hex characters 16..23 come from digest bytes 8..11; i = 2 compares body[2] and body[3] with
  // the digits of digest[9].
  for (unsigned i = 0; i < 8; i += 2) {
    const uint8_t d = digest[8 + i / 2];
    if (body[i] != kHex[d >> 4] || body[i + 1] != kHex[d & 15]) return false;
  }
  return true;
}

}  // namespace VeskCloud
