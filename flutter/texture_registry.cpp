#include "flutter/texture_registry.h"

#include <string>
#include <utility>

#include "base/console.h"

namespace deskhost {

// One registered id. `texture` and `removed` are shared by the rendering
// thread (creating and filling) and the main thread (deleting).
struct TextureRegistry::Entry {
  ExternalTextureHandlerFunc handle;
  std::mutex mu;
  uint32_t texture = 0;  // guarded by mu; 0 until first created
  bool removed = false;  // guarded by mu; set once the texture is deleted
};

Status Texture::Register(ExternalTextureHandlerFunc handler) {
  registry_->SetHandler(id, std::move(handler));
  if (registry_->backend().RegisterExternalTexture(id) != embedder::kResultSuccess) {
    registry_->RemoveHandler(id);
    return Error("'deskhost' couldn't register texture with id: " + std::to_string(id));
  }
  return Ok();
}

Status Texture::FrameAvailable() {
  if (registry_->backend().MarkExternalTextureFrameAvailable(id) != embedder::kResultSuccess) {
    return Error("'deskhost' couldn't mark frame available of texture with id: " +
                 std::to_string(id));
  }
  return Ok();
}

Status Texture::UnRegister() {
  if (registry_->backend().UnregisterExternalTexture(id) != embedder::kResultSuccess) {
    return Error("'deskhost' couldn't unregisters texture with id: " + std::to_string(id));
  }
  registry_->RemoveHandler(id);
  return Ok();
}

TextureRegistry::TextureRegistry(std::shared_ptr<Backend> backend, std::function<void()> wake)
    : backend_(std::move(backend)), engine_tasker_(std::move(wake)) {}

Texture TextureRegistry::NewTexture() {
  std::lock_guard lock(textures_lock_);
  ++texture_;
  return Texture(texture_, this);
}

void TextureRegistry::SetHandler(int64_t id, ExternalTextureHandlerFunc handler) {
  auto entry = std::make_shared<Entry>();
  entry->handle = std::move(handler);
  std::unique_lock lock(channels_lock_);
  channels_[id] = std::move(entry);
}

void TextureRegistry::RemoveHandler(int64_t id) {
  std::unique_lock lock(channels_lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  std::shared_ptr<Entry> entry = it->second;
  // A frame still uploading holds the entry's lock; it finishes first, and a
  // later one sees `removed` and shows nothing.
  (void)engine_tasker_.Do([this, entry] {
    std::lock_guard entryLock(entry->mu);
    // A texture exists only after a frame loaded the GL functions.
    if (entry->texture != 0) gl_.DeleteTexture(entry->texture);
    entry->texture = 0;
    entry->removed = true;
  });
  channels_.erase(it);
}

std::optional<embedder::FlutterOpenGLTexture> TextureRegistry::HandleExternalTexture(
    int64_t id, size_t width, size_t height) {
  std::call_once(gl_init_, [this] {
    backend_->MakeContextCurrent();
    // A failure is left alone here: frames then show no texture.
    (void)gl_.Load([this](const char* name) { return backend_->GetProcAddress(name); });
  });

  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(channels_lock_);
    auto it = channels_.find(id);
    if (it != channels_.end()) entry = it->second;
  }
  if (!entry) {
    PrintLine("deskhost: no texture handler found for Texture ID: " + std::to_string(id));
    return std::nullopt;
  }

  ExternalTextureFrame frame =
      entry->handle(static_cast<int64_t>(width), static_cast<int64_t>(height));
  if (!frame.available || !frame.buffer || frame.buffer->Pix.empty()) return std::nullopt;

  backend_->MakeContextCurrent();
  std::lock_guard entryLock(entry->mu);
  if (entry->removed || !gl_.loaded()) return std::nullopt;
  const PixelBuffer& pixels = *frame.buffer;
  auto description = gl_.Frame(
      &entry->texture,
      internal::PixelView{pixels.Pix.data(), pixels.Pix.size(), pixels.Width, pixels.Height});
  if (!description) return std::nullopt;
  return embedder::FlutterOpenGLTexture{description->target, description->name,
                                        description->format};
}

}  // namespace deskhost
