// Thumbnail preparation before a media content is sent. Runs on the sending
// thread; uses the process-wide platform object for files and folders.
#pragma once

#include "chatcore/model/message_content.h"

namespace VeskIM {

// True for a media content whose remote URI is empty or starts with "h" or
// "H": the send path prepares its thumbnail first.
bool needsThumbnailBeforeSend(const MessageContent& content);

// Fills missing thumbnail bytes (from localPath, else createThumbnail of the
// remote URI) and writes bytes without a local file under
// <user folder>/media/.
void ensureThumbnail(MediaMessageContent& content);

// Bytes present, no localPath: picks a new media file name, stores it in
// localPath and writes the bytes there unless a file already exists.
void saveThumbnail(MediaMessageContent& content);

}  // namespace VeskIM
