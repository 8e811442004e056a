// Per-connection body cipher: kind 0 scrambles with a fixed 8-byte key,
// kind 1 is AES-128-ECB with PKCS#7-style padding.
//
// Threads: a SessionCipher is set up by the connection's worker thread
// (CONNACK) before any request is sent; afterwards Encode may run on sender
// threads and Decode on the worker thread at the same time. Copies share the
// AES state, whose contexts are each guarded by a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace VeskCloud {

class AesEcb128;

class SessionCipher {
 public:
  // alt_scramble selects the second kind-0 key (the engine's environment flag).
  explicit SessionCipher(bool alt_scramble = false) : alt_scramble_(alt_scramble) {}

  // Switches to kind with key. Kind 1 takes the first 16 key bytes (a shorter
  // key is extended with zero bytes).
  void Set(int32_t kind, std::string key);
  void SetAltScramble(bool alt) { alt_scramble_ = alt; }

  int32_t kind() const { return kind_; }
  const std::string& key() const { return key_; }
  bool alt_scramble() const { return alt_scramble_; }

  // Size of a body of length len after padding (only kind 1 pads).
  size_t PaddedSize(size_t len) const;
  // Writes the padding for a body of length len into p[len, PaddedSize(len)).
  void WritePadding(uint8_t* p, size_t len) const;
  // Transforms an already padded body in place (encrypt direction).
  void EncryptInPlace(uint8_t* p, size_t len) const;
  // Decrypts in place and returns the length after the unpadding rule.
  size_t DecryptInPlace(uint8_t* p, size_t len) const;

  // Kind-0 transform with an explicit key choice (CONNECT ignores the kind).
  static void Scramble(uint8_t* p, size_t len, bool alt_scramble);
  static const uint8_t* ScrambleKey(bool alt_scramble);

 private:
  int32_t kind_ = 0;
  std::string key_;
  bool alt_scramble_ = false;
  std::shared_ptr<AesEcb128> aes_;
};

// AES-128-ECB over whole 16-byte blocks, no padding (OpenSSL EVP).
class AesEcb128 {
 public:
  explicit AesEcb128(const uint8_t key[16]);
  ~AesEcb128();
  AesEcb128(const AesEcb128&) = delete;
  AesEcb128& operator=(const AesEcb128&) = delete;

  bool ok() const { return enc_ != nullptr && dec_ != nullptr; }
  // len is rounded down to whole blocks; in place is allowed.
  bool Encrypt(const uint8_t* in, uint8_t* out, size_t len) const;
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t len) const;

  struct Ctx;  // defined in the .cpp

 private:
  Ctx* enc_ = nullptr;
  Ctx* dec_ = nullptr;
};

}  // namespace VeskCloud
