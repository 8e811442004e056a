// The media classes: image, audio, video and file.
#include "chatcore/model/base64.h"
#include "chatcore/model/builtin_contents.h"
#include "chatcore/model/json_util.h"
#include "chatcore/platform/log.h"
#include "chatcore/platform/platform.h"

namespace VeskIM {
namespace {

// "content" holding base64 thumbnail bytes; invalid base64 keeps the bytes.
void ReadThumbnail(const rapidjson::Value& obj, std::vector<std::uint8_t>& thumbnail) {
  std::string text;
  auto it = obj.FindMember("content");
  // Returning here leaves an existing thumbnail as it was. An object under "content" is not turned
  // into text, unlike "extra" below.
  if (it == obj.MemberEnd() || !it->value.IsString()) return;
  // The explicit length copies the whole string even when it holds a zero byte, where a plain C
  // string copy would stop early.
  text.assign(it->value.GetString(), it->value.GetStringLength());
  if (auto bytes = Base64Decode(text)) thumbnail = std::move(*bytes);
}

// The fields images and videos share; only the key of the remote URI differs.
void ReadThumbnailMedia(const rapidjson::Value& obj, const char* uri_key, MediaMessageContent& c) {
  // Each read leaves its field alone when the member is missing, so decoding into a used object
  // merges the new members over the old values instead of resetting it.
  ReadThumbnail(obj, c.thumbnail);
  json::ReadString(obj, uri_key, c.remoteUri);
  // The JSON name differs from the field name. Backslashes put in by the writers are not turned
  // back here: a path saved as a/b.jpg returns as a\b.jpg.
  json::ReadString(obj, "thumbnailPath", c.localPath);
  // The result is ignored on purpose of order: an "extra" of the wrong kind must not keep the user
  // and mention members from being read.
  json::ReadFreeText(obj, "extra", c.extra);
  json::ReadSharedTail(obj, c);
}

}  // namespace

// ---- Image ----

MessageContentFactory* ImageMessageContent::factory() {
  // A function-local static is built on the first call, with initialization guarded by the
  // language against concurrent callers. Every call returns the same pointer, which stays owned by
  // this function, so callers must not delete it.
  static BuiltInContentFactory<ImageMessageContent> instance("QX:ImgMsg", 3);
  return &instance;
}
MessageContentFactory* ImageMessageContent::getFactory() const { return factory(); }
// Copies the concrete class, including thumbnail bytes, user and mention data, so the caller owns
// a content that shares nothing with this one. Message's copy constructor depends on this.
std::unique_ptr<MessageContent> ImageMessageContent::clone() const {
  return std::make_unique<ImageMessageContent>(*this);
}
std::int32_t ImageMessageContent::getMediaType() const { return kMediaImage; }
std::vector<std::uint8_t> ImageMessageContent::createThumbnail(const std::string& uri) const {
  return GetPlatform().imageThumbnail(uri);
}

std::string ImageMessageContent::encode() const {
  const std::string encoded = Base64Encode(thumbnail);
  // An empty thumbnail is only logged. "content" is still written below, as an empty string,
  // because decode() ignores any text that lacks this member.
  if (encoded.empty()) Log(kLogWarning, "ImageMessageContent", "thumbnail empty");
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("imageUri");
  json::String(w, remoteUri);
  w.Key("content");
  json::String(w, encoded);
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void ImageMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  // "content" acts as the gate: without it nothing is read, not even "imageUri". Its kind is not
  // checked here, so a number passes the gate and only the thumbnail is skipped.
  if (!json::ParseObject(text, doc) || !doc.HasMember("content")) return;
  ReadThumbnailMedia(doc, "imageUri", *this);
}

std::string ImageMessageContent::serialize() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("imageUri");
  json::String(w, remoteUri);
  // Unlike encode(), this form drops "content" when there is no thumbnail. decode() would then
  // ignore the whole text, so it has to be read with unserialize(), which has no such gate.
  if (!thumbnail.empty()) {
    w.Key("content");
    json::String(w, Base64Encode(thumbnail));
  }
  w.Key("thumbnailPath");
  // Only the local path is converted; the URI above is written unchanged. The path a/b.jpg becomes
  // a\b.jpg, which appears in the JSON text as a\\b.jpg.
  json::String(w, json::Backslashed(localPath));
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void ImageMessageContent::unserialize(const std::string& text) {
  rapidjson::Document doc;
  // Text that is not a JSON object leaves every field untouched, and the caller gets no sign of
  // it.
  if (!json::ParseObject(text, doc)) return;
  ReadThumbnailMedia(doc, "imageUri", *this);
}

// ---- Audio ----

MessageContentFactory* AudioMessageContent::factory() {
  static BuiltInContentFactory<AudioMessageContent> instance("QX:VcMsg", 3);
  return &instance;
}
MessageContentFactory* AudioMessageContent::getFactory() const { return factory(); }
std::unique_ptr<MessageContent> AudioMessageContent::clone() const {
  return std::make_unique<AudioMessageContent>(*this);
}
std::int32_t AudioMessageContent::getMediaType() const { return kMediaAudio; }

std::string AudioMessageContent::encode() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("content");
  // The audio text is written as it stands, with no base64 step as for thumbnails. Neither
  // remoteUri nor localPath is part of this form.
  json::String(w, content);
  w.Key("duration");
  w.Int(duration);
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void AudioMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  if (!json::ParseObject(text, doc) || !doc.HasMember("content")) return;
  json::ReadString(doc, "content", content);
  // A missing or non-integer duration keeps the value already in the object, so text with
  // "content" alone is still accepted.
  json::ReadInt(doc, "duration", duration);
  json::ReadFreeText(doc, "extra", extra);
  json::ReadSharedTail(doc, *this);
}

// ---- Video ----

MessageContentFactory* VideoMessageContent::factory() {
  static BuiltInContentFactory<VideoMessageContent> instance("QX:VidMsg", 3);
  return &instance;
}
MessageContentFactory* VideoMessageContent::getFactory() const { return factory(); }
std::unique_ptr<MessageContent> VideoMessageContent::clone() const {
  return std::make_unique<VideoMessageContent>(*this);
}
std::int32_t VideoMessageContent::getMediaType() const { return kMediaVideo; }
std::vector<std::uint8_t> VideoMessageContent::createThumbnail(const std::string& uri) const {
  return GetPlatform().videoThumbnail(uri);
}

std::string VideoMessageContent::encode() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  // decode() looks for exactly this spelling. Changing it on one side only, or while older texts
  // are still stored, would lose the URI.
  w.Key("vedioUri");
  json::String(w, json::Backslashed(remoteUri));
  w.Key("content");
  json::String(w, Base64Encode(thumbnail));
  // An empty path leaves the member out, and decode() then keeps whatever localPath the target
  // object holds.
  if (!localPath.empty()) {
    w.Key("thumbnailPath");
    json::String(w, json::Backslashed(localPath));
  }
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void VideoMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  if (!json::ParseObject(text, doc) || !doc.HasMember("content")) return;
  ReadThumbnailMedia(doc, "vedioUri", *this);
}

std::string VideoMessageContent::serialize() const {
  Log(kLogWarning, "VideoMessageContent", "You not implement serialize function");
  return {};
}

void VideoMessageContent::unserialize(const std::string&) {
  Log(kLogWarning, "VideoMessageContent", "You not implement unserialize function");
}

// ---- File ----

MessageContentFactory* FileMessageContent::factory() {
  static BuiltInContentFactory<FileMessageContent> instance("QX:FileMsg", 3);
  return &instance;
}
MessageContentFactory* FileMessageContent::getFactory() const { return factory(); }
std::unique_ptr<MessageContent> FileMessageContent::clone() const {
  return std::make_unique<FileMessageContent>(*this);
}
std::int32_t FileMessageContent::getMediaType() const { return kMediaFile; }
// The file name is the only part of a file message offered to local search.
std::string FileMessageContent::getSearchableWord() const { return name; }

std::string FileMessageContent::encode() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("fileUrl");
  json::String(w, remoteUri);
  // Here "extra" sits between the URL and the name, not next to the shared tail. Parsing does not
  // care, but any comparison of the exact text does.
  json::WriteExtra(w, *this);
  w.Key("name");
  json::String(w, name);
  w.Key("size");
  // Written as unsigned to match ReadUint in decode(), so sizes above 2147483647 do not turn
  // negative.
  w.Uint(size);
  w.Key("type");
  json::String(w, type);
  w.Key("localPath");
  json::String(w, localPath);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void FileMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  // encode() writes "fileUrl" even when it is empty, so text made by this class passes the gate
  // before any upload has set a URL.
  if (!json::ParseObject(text, doc) || !doc.HasMember("fileUrl")) return;
  // The URL is read back too, so a stored or received file keeps its link.
  json::ReadString(doc, "fileUrl", remoteUri);
  json::ReadFreeText(doc, "extra", extra);
  json::ReadString(doc, "name", name);
  json::ReadUint(doc, "size", size);
  json::ReadString(doc, "type", type);
  json::ReadString(doc, "localPath", localPath);
  json::ReadSharedTail(doc, *this);
}

}  // namespace VeskIM
