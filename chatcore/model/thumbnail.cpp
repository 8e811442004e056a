/*
 * Gives a media content its thumbnail bytes and a local file for them before a send. A caller asks
 * needsThumbnailBeforeSend first; ensureThumbnail then fills whichever of bytes and path is
 * missing, and saveThumbnail names and writes the file. Nothing is returned on failure: the
 * content just stays without bytes, or a log line tells that the file could not be opened.
 */
#include "chatcore/model/thumbnail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "chatcore/platform/log.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/platform.h"

namespace VeskIM {
namespace {

bool FileExists(const std::string& path) { return VeskCloud::os::PathExists(path); }

// <user folder>/media/<seconds><clock ticks>. Two thumbnails prepared within
// one clock tick would get the same name and the second would silently point
// at the first one's bytes, so a taken name is drawn again (the tick moves on).
std::string NewMediaPath(Platform& platform) {
  const std::string folder = platform.getUserFolder() + "/media/";
  std::string path;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = std::to_string(static_cast<long long>(std::time(nullptr))) +
                             std::to_string(static_cast<long long>(std::clock()));
    path = platform.nativePath(folder + name);
    if (!FileExists(path)) break;
  }
  return path;
}

void WriteIfAbsent(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (FileExists(path)) return;
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) {
    // Copied at once, because later library calls may overwrite errno before it is formatted.
    const int error = errno;
    Log(kLogError, "SaveFile", "open cache file [%s] failed [%d:%s]\n", path.c_str(), error,
        std::strerror(error));
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

}  // namespace

bool needsThumbnailBeforeSend(const MessageContent& content) {
  if (!content.isMediaContent()) return false;
  const std::string& uri = static_cast<const MediaMessageContent&>(content).remoteUri;
  // The empty test must come first so that uri[0] is a real character.
  return uri.empty() || uri[0] == 'h' || uri[0] == 'H';
}

void saveThumbnail(MediaMessageContent& content) {
  Platform& platform = GetPlatform();
  content.localPath = NewMediaPath(platform);
  WriteIfAbsent(content.localPath, content.thumbnail);
}

void ensureThumbnail(MediaMessageContent& content) {
  Platform& platform = GetPlatform();
  if (content.thumbnail.empty()) {
    // A known path is the source of the bytes: it is read and kept, and no new file is written.
    if (!content.localPath.empty()) {
      platform.readFile(content.localPath, content.thumbnail);
      return;
    }
    std::vector<std::uint8_t> bytes = content.createThumbnail(content.remoteUri);
    // Without bytes the content stays unchanged, so a later call tries again.
    if (bytes.empty()) return;
    content.thumbnail = std::move(bytes);
    saveThumbnail(content);
    return;
  }
  if (content.localPath.empty()) saveThumbnail(content);
}

}  // namespace VeskIM
