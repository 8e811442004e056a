/*
 * Enciphers and deciphers packet bodies in place, by the kind given to Set: kind 0 XORs with a
 * repeating 8-byte key, kind 1 runs AES-128-ECB through OpenSSL. To send, a caller sizes its
 * buffer with PaddedSize, fills the tail with WritePadding and passes the padded length to
 * EncryptInPlace. DecryptInPlace returns the length left after unpadding.
 */
#include "chatcore/protocol/session_cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/vmtp_constants.h"

namespace VeskCloud {

struct AesEcb128::Ctx {
  std::mutex mutex;  // one context serves one operation at a time
  EVP_CIPHER_CTX* ctx = nullptr;
};

namespace {

AesEcb128::Ctx* MakeCtx(const uint8_t key[16], int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // OpenSSL's own padding is off because SessionCipher pads itself; with it on, a decrypting
  // update would hold back the last block and fail Run's output length check.
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  auto* c = new AesEcb128::Ctx;
  c->ctx = ctx;
  return c;
}

bool Run(AesEcb128::Ctx* c, const uint8_t* in, uint8_t* out, size_t len) {
  if (c == nullptr) return false;
  // Only whole blocks are processed: len 37 handles 32 bytes and leaves the last 5 of out
  // unwritten.
  len -= len % 16;
  if (len == 0) return true;
  std::lock_guard<std::mutex> lock(c->mutex);
  // ECB with whole blocks keeps no state between updates, so the context
  // is reused without re-initialising.
  size_t done = 0;
  while (done < len) {
    // EVP_CipherUpdate takes an int length, so large input is split; 2^30 is a multiple of 16,
    // which keeps each chunk on a block boundary.
    const size_t chunk = std::min<size_t>(len - done, size_t{1} << 30);
    int outl = 0;
    if (EVP_CipherUpdate(c->ctx, out + done, &outl, in + done, static_cast<int>(chunk)) != 1 ||
        static_cast<size_t>(outl) != chunk) {
      return false;
    }
    done += chunk;
  }
  return true;
}

}  // namespace

AesEcb128::AesEcb128(const uint8_t key[16]) : enc_(MakeCtx(key, 1)), dec_(MakeCtx(key, 0)) {}

AesEcb128::~AesEcb128() {
  for (Ctx* c : {enc_, dec_}) {
    if (c != nullptr) {
      EVP_CIPHER_CTX_free(c->ctx);
      delete c;
    }
  }
}

bool AesEcb128::Encrypt(const uint8_t* in, uint8_t* out, size_t len) const {
  return Run(enc_, in, out, len);
}
bool AesEcb128::Decrypt(const uint8_t* in, uint8_t* out, size_t len) const {
  return Run(dec_, in, out, len);
}

void SessionCipher::Set(int32_t kind, std::string key) {
  kind_ = kind;
  key_ = std::move(key);
  aes_.reset();
  if (kind_ == 1 && !key_.empty()) {
    // A key under 16 bytes is filled up with zeros, a longer one is cut to its first 16.
    uint8_t k[16] = {};
    std::memcpy(k, key_.data(), std::min<size_t>(16, key_.size()));
    aes_ = std::make_shared<AesEcb128>(k);
    if (!aes_->ok()) aes_.reset();
  }
}

const uint8_t* SessionCipher::ScrambleKey(bool alt_scramble) {
  return alt_scramble ? kScrambleKeyAlt : kScrambleKeyDefault;
}

void SessionCipher::Scramble(uint8_t* p, size_t len, bool alt_scramble) {
  const uint8_t* key = ScrambleKey(alt_scramble);
  // XOR is its own inverse, so the same call scrambles and unscrambles; the key index wraps every
  // 8 bytes.
  for (size_t i = 0; i < len; ++i) p[i] ^= key[i & 7];
}

size_t SessionCipher::PaddedSize(size_t len) const {
  // Kind 1 adds 1 to 16 bytes, a full block when len is already a multiple: 20 and 16 both become
  // 32.
  return kind_ == 1 ? len + (16 - len % 16) : len;
}

void SessionCipher::WritePadding(uint8_t* p, size_t len) const {
  if (kind_ != 1) return;
  const size_t pad = 16 - len % 16;
  std::memset(p + len, static_cast<int>(pad), pad);
}

void SessionCipher::EncryptInPlace(uint8_t* p, size_t len) const {
  if (kind_ == 0) {
    Scramble(p, len, alt_scramble_);
  } else if (kind_ == 1 && aes_ != nullptr) {
    aes_->Encrypt(p, p, len);
  } else {
    ProtoLog("P-reason-C;;;EncryptBuff;;;type error");
  }
}

size_t SessionCipher::DecryptInPlace(uint8_t* p, size_t len) const {
  if (kind_ == 0) {
    Scramble(p, len, alt_scramble_);
    return len;
  }
  if (kind_ != 1 || aes_ == nullptr) {
    ProtoLog("P-reason-C;;;EncryptBuff;;;type error");
    return len;
  }
  // A trailing partial block cannot be deciphered and is left as received.
  aes_->Decrypt(p, p, len);
  if (len > 0 && len % 16 == 0) {
    const uint8_t v = p[len - 1];
    // The last byte gives the pad count: 32 bytes ending in 12 return 20. A value above 16 is no
    // pad count, so the length stays.
    if (v <= 16) len -= v;
  }
  return len;
}

}  // namespace VeskCloud
