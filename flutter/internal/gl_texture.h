// OpenGL side of external textures: the few GL functions needed to create a
// texture, fill it with RGBA pixels and delete it, loaded through the window
// system's function resolver.
//
// Every call needs a current OpenGL context on the calling thread (the
// engine's rendering thread for frames, the main thread for deletion).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"

namespace deskhost::internal {

namespace gl {
inline constexpr uint32_t kTexture2D = 0x0DE1;
inline constexpr uint32_t kTextureMagFilter = 0x2800;
inline constexpr uint32_t kTextureMinFilter = 0x2801;
inline constexpr uint32_t kTextureWrapS = 0x2802;
inline constexpr uint32_t kTextureWrapT = 0x2803;
inline constexpr uint32_t kClampToBorder = 0x812D;
inline constexpr uint32_t kLinear = 0x2601;
inline constexpr uint32_t kRGBA = 0x1908;
inline constexpr uint32_t kRGBA8 = 0x8058;
inline constexpr uint32_t kUnsignedByte = 0x1401;
}  // namespace gl

#if defined(_WIN32)
#define DESKHOST_GLAPI __stdcall
#else
#define DESKHOST_GLAPI
#endif

// The engine's description of a GL texture it should draw.
struct GLTextureDescription {
  uint32_t target = 0;
  uint32_t name = 0;
  uint32_t format = 0;
};

// Pixels as a frame function hands them over: 4 bytes per pixel, R G B A,
// rows back to back. The bytes belong to the caller for the call only.
struct PixelView {
  const uint8_t* pix = nullptr;
  size_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
};

class GLTextureFunctions {
 public:
  using ProcResolver = std::function<void*(const char* name)>;

  // Looks the functions up; the resolver's context must be current.
  // Fails naming the first missing function.
  Status Load(const ProcResolver& resolve);
  bool loaded() const { return gen_textures_ != nullptr; }

  // Generates one texture name and sets clamp-to-border wrapping and linear
  // filtering on it. Leaves it bound to GL_TEXTURE_2D.
  uint32_t CreateTexture() const;

  // Binds `name` and uploads the pixels at level 0 as RGBA bytes. Refuses
  // (returns false, touches nothing) a view whose size does not cover
  // width × height pixels, or with a non-positive side.
  bool Upload(uint32_t name, const PixelView& pixels) const;

  void DeleteTexture(uint32_t name) const;

  // Steps of one frame: create the texture if `*name` is 0 (storing the new
  // name), upload, and describe it for the engine. nullopt when the pixels
  // are refused.
  std::optional<GLTextureDescription> Frame(uint32_t* name, const PixelView& pixels) const;

 private:
  using GenTextures = void(DESKHOST_GLAPI*)(int32_t, uint32_t*);
  using BindTexture = void(DESKHOST_GLAPI*)(uint32_t, uint32_t);
  using TexParameteri = void(DESKHOST_GLAPI*)(uint32_t, uint32_t, int32_t);
  using TexImage2D = void(DESKHOST_GLAPI*)(uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                           uint32_t, uint32_t, const void*);
  using DeleteTextures = void(DESKHOST_GLAPI*)(int32_t, const uint32_t*);

  GenTextures gen_textures_ = nullptr;
  BindTexture bind_texture_ = nullptr;
  TexParameteri tex_parameteri_ = nullptr;
  TexImage2D tex_image_2d_ = nullptr;
  DeleteTextures delete_textures_ = nullptr;
};

}  // namespace deskhost::internal
