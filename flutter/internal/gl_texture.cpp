/*
 * Looks up the OpenGL texture functions at run time and uses them to turn RGBA pixel buffers into
 * textures described for the engine. Load must succeed before any other method, since they call
 * the stored pointers unchecked, and a GL context must be current. The caller keeps the texture
 * name between frames, with 0 meaning none has been made yet.
 */
#include "flutter/internal/gl_texture.h"

#include <limits>

namespace deskhost::internal {

Status GLTextureFunctions::Load(const ProcResolver& resolve) {
  // Filled in a local copy, so a failed Load leaves the pointers already held unchanged.
  GLTextureFunctions f;
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"glGenTextures", reinterpret_cast<void**>(&f.gen_textures_)},
      {"glBindTexture", reinterpret_cast<void**>(&f.bind_texture_)},
      {"glTexParameteri", reinterpret_cast<void**>(&f.tex_parameteri_)},
      {"glTexImage2D", reinterpret_cast<void**>(&f.tex_image_2d_)},
      {"glDeleteTextures", reinterpret_cast<void**>(&f.delete_textures_)},
  };
  for (const Entry& e : entries) {
    *e.slot = resolve ? resolve(e.name) : nullptr;
    if (*e.slot == nullptr) return Error(std::string("missing OpenGL function ") + e.name);
  }
  *this = f;
  return Ok();
}

uint32_t GLTextureFunctions::CreateTexture() const {
  uint32_t name = 0;
  gen_textures_(1, &name);
  bind_texture_(gl::kTexture2D, name);
  tex_parameteri_(gl::kTexture2D, gl::kTextureWrapS, gl::kClampToBorder);
  tex_parameteri_(gl::kTexture2D, gl::kTextureWrapT, gl::kClampToBorder);
  // GL's default minifying filter needs mipmaps, but only level 0 is uploaded; without this the
  // texture would be incomplete.
  tex_parameteri_(gl::kTexture2D, gl::kTextureMinFilter, gl::kLinear);
  tex_parameteri_(gl::kTexture2D, gl::kTextureMagFilter, gl::kLinear);
  return name;
}

namespace {

// A short buffer would make GL read past its end.
bool Uploadable(const PixelView& p) {
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (p.pix == nullptr || p.width <= 0 || p.height <= 0 || p.width > kMaxSide ||
      p.height > kMaxSide) {
    return false;
  }
  // Both sides below 2^31, so the product times 4 fits in 64 bits.
  const uint64_t need = static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height) * 4u;
  // For example, 100 x 50 pixels need 20,000 bytes; a larger buffer also passes.
  return need <= p.size;
}

}  // namespace

bool GLTextureFunctions::Upload(uint32_t name, const PixelView& p) const {
  if (!Uploadable(p)) return false;
  bind_texture_(gl::kTexture2D, name);
  // Defines the storage anew on each upload, so the size may change from frame to frame.
  tex_image_2d_(gl::kTexture2D, 0, static_cast<int32_t>(gl::kRGBA), static_cast<int32_t>(p.width),
                static_cast<int32_t>(p.height), 0, gl::kRGBA, gl::kUnsignedByte, p.pix);
  return true;
}

void GLTextureFunctions::DeleteTexture(uint32_t name) const { delete_textures_(1, &name); }

std::optional<GLTextureDescription> GLTextureFunctions::Frame(uint32_t* name,
                                                              const PixelView& pixels) const {
  // Checked before CreateTexture, so a bad first frame leaves *name at 0 and creates nothing.
  if (!Uploadable(pixels)) return std::nullopt;
  if (*name == 0) *name = CreateTexture();
  Upload(*name, pixels);
  return GLTextureDescription{gl::kTexture2D, *name, gl::kRGBA8};
}

}  // namespace deskhost::internal
