/*
 * Streams a file through one OpenSSL digest context: the file is opened first, then pieces are fed
 * in until a read returns zero bytes, and the final digest is spelled as hex. A failed open or
 * read returns early with its own error, and the smart pointer frees the context on each way out.
 */
#include "plugins/default_channel/file_md5.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "host_services/file_access.h"

namespace lumora::plugins::default_channel {

using deskhost::Error;
using deskhost::Result;

namespace {

constexpr size_t kReadPiece = 64 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> FileMd5Hex(const std::string& path) {
  DESKHOST_ASSIGN_OR_RETURN(deskhost::host_services::InputFile file,
                            deskhost::host_services::InputFile::OpenData(path));

  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return Error("md5: cannot start a digest");
  }
  std::array<unsigned char, kReadPiece> piece;
  for (;;) {
    DESKHOST_ASSIGN_OR_RETURN(size_t n, file.Read(piece.data(), piece.size()));
    // An empty file stops here at once and still gets a digest, that of no bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
    return Error("md5: cannot finish a digest");
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0x3A gives '3', then 'a'.
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace lumora::plugins::default_channel
