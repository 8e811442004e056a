/*
 * Gathers a file's content through InputFile piece by piece, so its size need not be known
 * beforehand.
 */
#include "host_services/file_access.h"

namespace deskhost::host_services {
namespace {

// Bytes read at a time.
constexpr size_t kReadPiece = 64 * 1024;

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  DESKHOST_ASSIGN_OR_RETURN(InputFile file, InputFile::Open(path));
  std::string content;
  auto piece = std::make_unique<char[]>(kReadPiece);
  for (;;) {
    // A short read does not end the loop, only 0 does; a failed read returns its error and drops
    // what was gathered.
    DESKHOST_ASSIGN_OR_RETURN(size_t n, file.Read(piece.get(), kReadPiece));
    if (n == 0) return content;
    content.append(piece.get(), n);
  }
}

}  // namespace deskhost::host_services
