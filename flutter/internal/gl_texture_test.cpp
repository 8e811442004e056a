/*
 * Checks the GL helper against fake driver functions that append each call and its arguments as
 * text to g_calls, so that no OpenGL context is needed. The fixture clears that log, restarts the
 * texture names at 41 and loads the fakes through Resolve. The tests then drive Frame or
 * DeleteTexture and compare the log with the exact calls expected, in order. Refused pixels must
 * leave the log empty, and a resolver that lacks one function must make Load fail.
 */
#include "flutter/internal/gl_texture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace deskhost::internal {
namespace {

using ::testing::ElementsAre;

// A recording stand-in for the GL driver.
std::vector<std::string> g_calls;
// The next name the fake driver hands out; SetUp puts it back to 41, so a test can expect 41
// whichever tests ran before it.
uint32_t g_next_name = 41;

void FakeGenTextures(int32_t n, uint32_t* names) {
  g_calls.push_back("gen " + std::to_string(n));
  for (int32_t i = 0; i < n; ++i) names[i] = g_next_name++;
}
void FakeBindTexture(uint32_t target, uint32_t name) {
  g_calls.push_back("bind " + std::to_string(target) + " " + std::to_string(name));
}
void FakeTexParameteri(uint32_t target, uint32_t pname, int32_t value) {
  g_calls.push_back("param " + std::to_string(target) + " " + std::to_string(pname) + " " +
                    std::to_string(value));
}
// The pixel pointer is left out of the log, so these tests check the shape and format of an upload
// but not its bytes.
void FakeTexImage2D(uint32_t target, int32_t level, int32_t internal, int32_t w, int32_t h,
                    int32_t border, uint32_t format, uint32_t type, const void*) {
  g_calls.push_back("image " + std::to_string(target) + " " + std::to_string(level) + " " +
                    std::to_string(internal) + " " + std::to_string(w) + "x" + std::to_string(h) +
                    " " + std::to_string(border) + " " + std::to_string(format) + " " +
                    std::to_string(type));
}
// Logs only the first of the n names, which is enough while one texture is deleted at a time.
void FakeDeleteTextures(int32_t n, const uint32_t* names) {
  g_calls.push_back("delete " + std::to_string(n) + " " + std::to_string(names[0]));
}

// Knows five names and answers nullptr for the rest, so a Load that asked for a further function
// would fail in SetUp.
void* Resolve(const char* name) {
  const std::string n(name);
  if (n == "glGenTextures") return reinterpret_cast<void*>(&FakeGenTextures);
  if (n == "glBindTexture") return reinterpret_cast<void*>(&FakeBindTexture);
  if (n == "glTexParameteri") return reinterpret_cast<void*>(&FakeTexParameteri);
  if (n == "glTexImage2D") return reinterpret_cast<void*>(&FakeTexImage2D);
  if (n == "glDeleteTextures") return reinterpret_cast<void*>(&FakeDeleteTextures);
  return nullptr;
}

class GLTextureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is a global that outlives each test, so calls left by an earlier one must go before
    // the exact comparisons.
    g_calls.clear();
    g_next_name = 41;
    ASSERT_TRUE(gl_.Load(Resolve).ok());
  }
  GLTextureFunctions gl_;
};

TEST_F(GLTextureTest, FirstFrameCreatesTextureThenUploadsAndDescribesIt) {
  // 2 x 3 pixels of 4 bytes make 24 bytes, exactly what the view has to cover.
  std::vector<uint8_t> pix(2 * 3 * 4, 0x7f);
  uint32_t name = 0;
  auto desc = gl_.Frame(&name, PixelView{pix.data(), pix.size(), 2, 3});
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(name, 41u);
  EXPECT_EQ(desc->target, 0x0DE1u);  // GL_TEXTURE_2D
  EXPECT_EQ(desc->name, 41u);
  EXPECT_EQ(desc->format, 0x8058u);  // GL_RGBA8
  // The log holds decimal numbers: 3553 is 0x0DE1, 6408 is 0x1908 (RGBA) and 5121 is 0x1401
  // (unsigned byte). The first bind belongs to creating the texture and the second to the upload,
  // which binds the name again for itself.
  EXPECT_THAT(g_calls, ElementsAre("gen 1", "bind 3553 41",
                                   "param 3553 10242 33069",  // WRAP_S CLAMP_TO_BORDER
                                   "param 3553 10243 33069",  // WRAP_T CLAMP_TO_BORDER
                                   "param 3553 10241 9729",   // MIN_FILTER LINEAR
                                   "param 3553 10240 9729",   // MAG_FILTER LINEAR
                                   "bind 3553 41", "image 3553 0 6408 2x3 0 6408 5121"));
}

TEST_F(GLTextureTest, LaterFramesReuseTheTexture) {
  std::vector<uint8_t> pix(4, 1);
  uint32_t name = 0;
  ASSERT_TRUE(gl_.Frame(&name, PixelView{pix.data(), pix.size(), 1, 1}));
  // Dropping the first frame's calls leaves only the second frame's, where a "gen" or "param"
  // entry would mean the texture was set up again.
  g_calls.clear();
  ASSERT_TRUE(gl_.Frame(&name, PixelView{pix.data(), pix.size(), 1, 1}));
  EXPECT_EQ(name, 41u);
  EXPECT_THAT(g_calls, ElementsAre("bind 3553 41", "image 3553 0 6408 1x1 0 6408 5121"));
}

TEST_F(GLTextureTest, UnusablePixelsShowNoTextureAndTouchNoGL) {
  std::vector<uint8_t> pix(2 * 2 * 4, 0);
  struct Case {
    const char* name;
    PixelView view;
  };
  // A 2 x 2 view needs 16 bytes, so pix.size() - 1 gives 15 and falls one short. The last width,
  // 2^40, does not fit the int32_t that glTexImage2D takes.
  const Case cases[] = {
      {"no bytes", PixelView{pix.data(), 0, 2, 2}},
      {"null buffer", PixelView{nullptr, 16, 2, 2}},
      {"buffer shorter than width x height", PixelView{pix.data(), pix.size() - 1, 2, 2}},
      {"zero width", PixelView{pix.data(), pix.size(), 0, 2}},
      {"negative height", PixelView{pix.data(), pix.size(), 2, -1}},
      {"overflowing sides", PixelView{pix.data(), pix.size(), int64_t{1} << 40, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    // With a name of 0 Frame would normally create a texture, so a name still 0 and an empty log
    // show that the pixels are checked before creation.
    uint32_t name = 0;
    EXPECT_FALSE(gl_.Frame(&name, c.view).has_value());
    EXPECT_EQ(name, 0u);
    EXPECT_TRUE(g_calls.empty());
  }
}

TEST_F(GLTextureTest, DeleteReleasesOneName) {
  gl_.DeleteTexture(41);
  EXPECT_THAT(g_calls, ElementsAre("delete 1 41"));
}

// Uses no fixture, because SetUp would already have loaded every function.
TEST(GLTextureLoad, MissingFunctionIsNamedAndNothingIsLoaded) {
  GLTextureFunctions gl;
  auto err = gl.Load([](const char* name) -> void* {
    return std::strcmp(name, "glTexImage2D") == 0 ? nullptr : Resolve(name);
  });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Text(), "missing OpenGL function glTexImage2D");
  // loaded() looks only at gen_textures_, and glGenTextures does resolve here, so false shows that
  // a failed Load leaves that pointer unset.
  EXPECT_FALSE(gl.loaded());
}

}  // namespace
}  // namespace deskhost::internal
