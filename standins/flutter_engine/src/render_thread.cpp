/*
 * Runs one thread that redraws the window from state that other threads set under mu_. The setters
 * change a field and, where the picture is affected, raise dirty_ and wake Loop, which copies the
 * state into a Snapshot and draws with the lock released. DrawFrame makes the host's context
 * current, clears, paints the UI, copies the external textures, presents, and records the outcome
 * in the transcript. OpenGL functions are resolved on the first frame that gets a context, and the
 * font is loaded on the first frame with UI state.
 */
#include "render_thread.h"

#include <cstdlib>
#include <memory>

#include "transcript.h"

namespace standin {
namespace {
// The few OpenGL names and constants the engine uses, resolved through the
// host's gl_proc_resolver as the engine has no GL library of its own.
using GLenum = unsigned int;
using GLuint = unsigned int;
constexpr GLenum kColorBufferBit = 0x4000;
constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kReadFramebuffer = 0x8CA8;
constexpr GLenum kDrawFramebuffer = 0x8CA9;
constexpr GLenum kColorAttachment0 = 0x8CE0;
constexpr GLenum kNearest = 0x2600;
constexpr GLenum kTexture2D = 0x0DE1;
constexpr GLenum kRgba = 0x1908;
constexpr GLenum kRgba8 = 0x8058;
constexpr GLenum kUnsignedByte = 0x1401;
constexpr GLenum kTextureMinFilter = 0x2801;
constexpr GLenum kTextureMagFilter = 0x2800;

// The font of the application's screen: LUMORA_ENGINE_FONT, else the one
// the build found.
std::string fontPath() {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("LUMORA_ENGINE_FONT");
  return env != nullptr && env[0] != '\0' ? env : STANDIN_FONT_PATH;
}
}  // namespace

struct RenderThread::GlFunctions {
  void (*ClearColor)(float, float, float, float);
  void (*Clear)(GLenum);
  void (*Viewport)(int, int, int, int);
  void (*BindFramebuffer)(GLenum, GLuint);
  void (*GenFramebuffers)(int, GLuint*);
  void (*DeleteFramebuffers)(int, const GLuint*);
  void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, int);
  void (*BlitFramebuffer)(int, int, int, int, int, int, int, int, GLenum, GLenum);
  void (*GenTextures)(int, GLuint*);
  void (*DeleteTextures)(int, const GLuint*);
  void (*BindTexture)(GLenum, GLuint);
  void (*TexParameteri)(GLenum, GLenum, int);
  void (*TexImage2D)(GLenum, int, int, int, int, int, GLenum, GLenum, const void*);
};

// The callback record is copied, but the transcript is a borrowed pointer and must outlive the
// thread. Nothing runs until Start.
RenderThread::RenderThread(const FlutterOpenGLRendererConfig& gl, void* user_data,
                           Transcript* transcript)
    : gl_(gl), user_data_(user_data), transcript_(transcript), color_(kDefaultClearColor) {}

RenderThread::~RenderThread() { Stop(); }

void RenderThread::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void RenderThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stop_ is never lowered again, so a thread started after Stop would return at once.
    stop_ = true;
    wake_.notify_all();
  }
  // The thread is not joinable before Start or after an earlier join, so the destructor can call
  // Stop again without harm.
  if (thread_.joinable()) thread_.join();
}

void RenderThread::SetSurfaceSize(size_t width, size_t height) {
  std::lock_guard<std::mutex> lock(mu_);
  // Repeating the current size costs no redraw.
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  dirty_ = true;
  wake_.notify_all();
}

void RenderThread::SetClearColor(std::array<float, 4> rgba) {
  std::lock_guard<std::mutex> lock(mu_);
  color_ = rgba;
  dirty_ = true;
  wake_.notify_all();
}

std::array<float, 4> RenderThread::clear_color() const {
  std::lock_guard<std::mutex> lock(mu_);
  return color_;
}

void RenderThread::RequestFrame() {
  std::lock_guard<std::mutex> lock(mu_);
  dirty_ = true;
  wake_.notify_all();
}

// No redraw is requested, since a texture without a frame has nothing to show. Registering a known
// id again puts it back to kNoFrame, and it is skipped until its next frame arrives.
void RenderThread::TextureRegistered(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  textures_[id] = kNoFrame;
}

// A redraw is requested even for an unknown id; only the result tells the two cases apart.
bool RenderThread::TextureUnregistered(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  dirty_ = true;
  wake_.notify_all();
  return textures_.erase(id) == 1;
}

bool RenderThread::TextureFrameAvailable(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = textures_.find(id);
  if (it == textures_.end()) return false;
  // Several calls before the next snapshot collapse into one kNewFrame, so they lead to one noted
  // pull.
  it->second = kNewFrame;
  dirty_ = true;
  wake_.notify_all();
  return true;
}

uint64_t RenderThread::frames_presented() const {
  std::lock_guard<std::mutex> lock(mu_);
  return presented_;
}

void RenderThread::Note(const char* what) {
  rapidjson::Document d(rapidjson::kObjectType);
  // StringRef keeps the pointer without copying the text, so `what` must outlive the document; the
  // callers here pass string literals.
  d.AddMember("what", rapidjson::StringRef(what), d.GetAllocator());
  transcript_->Append("anomaly", std::move(d));
}

void RenderThread::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // The wait also ends after the interval with the predicate still false. That gives the idle
    // redraw, and it is why the size has to be tested again below.
    wake_.wait_for(lock, kIdleFrameInterval,
                   [&] { return stop_ || (dirty_ && width_ > 0 && height_ > 0); });
    if (stop_) return;
    if (width_ == 0 || height_ == 0) continue;
    // The copy is taken before the states move on: this frame still sees kNewFrame, the next one
    // sees kShown.
    Snapshot s{width_, height_, color_, textures_};
    for (auto& [id, state] : textures_)
      if (state == kNewFrame) state = kShown;
    // Lowered before unlocking, so a change that arrives while DrawFrame runs raises it again and
    // gets a frame of its own.
    dirty_ = false;
    lock.unlock();
    // The lock must be free here: DrawFrame takes mu_ itself to count the frame, and a host
    // callback may call one of the setters.
    DrawFrame(s);
    lock.lock();
  }
}

bool RenderThread::LoadFunctions() {
  auto resolve = [&](const char* name) { return gl_.gl_proc_resolver(user_data_, name); };
  auto f = std::make_unique<GlFunctions>();
  f->ClearColor = reinterpret_cast<decltype(f->ClearColor)>(resolve("glClearColor"));
  f->Clear = reinterpret_cast<decltype(f->Clear)>(resolve("glClear"));
  f->Viewport = reinterpret_cast<decltype(f->Viewport)>(resolve("glViewport"));
  f->BindFramebuffer = reinterpret_cast<decltype(f->BindFramebuffer)>(resolve("glBindFramebuffer"));
  f->GenFramebuffers = reinterpret_cast<decltype(f->GenFramebuffers)>(resolve("glGenFramebuffers"));
  f->DeleteFramebuffers =
      reinterpret_cast<decltype(f->DeleteFramebuffers)>(resolve("glDeleteFramebuffers"));
  f->FramebufferTexture2D =
      reinterpret_cast<decltype(f->FramebufferTexture2D)>(resolve("glFramebufferTexture2D"));
  f->BlitFramebuffer = reinterpret_cast<decltype(f->BlitFramebuffer)>(resolve("glBlitFramebuffer"));
  f->GenTextures = reinterpret_cast<decltype(f->GenTextures)>(resolve("glGenTextures"));
  f->DeleteTextures = reinterpret_cast<decltype(f->DeleteTextures)>(resolve("glDeleteTextures"));
  f->BindTexture = reinterpret_cast<decltype(f->BindTexture)>(resolve("glBindTexture"));
  f->TexParameteri = reinterpret_cast<decltype(f->TexParameteri)>(resolve("glTexParameteri"));
  f->TexImage2D = reinterpret_cast<decltype(f->TexImage2D)>(resolve("glTexImage2D"));
  // Only the four functions a plain clear needs are required; the steps that use the others test
  // them first. fn_ is set on success alone, so a failed lookup is tried again at the next frame.
  if (!f->ClearColor || !f->Clear || !f->Viewport || !f->BindFramebuffer) return false;
  fn_ = std::move(f);
  return true;
}

void RenderThread::DrawFrame(const Snapshot& s) {
  if (!gl_.make_current(user_data_)) {
    // Noted once: a host that cannot give a context would flood the log.
    if (!make_current_failed_) Note("make_current failed");
    make_current_failed_ = true;
    return;
  }
  // Runs after make_current because some platforms resolve OpenGL functions only with a current
  // context.
  if (!fn_ && !LoadFunctions()) {
    Note("OpenGL functions not resolved");
    gl_.clear_current(user_data_);
    return;
  }
  // Asked anew for each frame, so the host may hand out a different framebuffer every time.
  const GLuint fbo = gl_.fbo_callback(user_data_);
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  fn_->BindFramebuffer(kFramebuffer, fbo);
  fn_->Viewport(0, 0, w, h);
  fn_->ClearColor(s.color[0], s.color[1], s.color[2], s.color[3]);
  fn_->Clear(kColorBufferBit);
  const bool drawUi = !ui_.empty();
  if (drawUi) DrawUi(s, fbo);

  // Left edge of the next texture. It moves 128 pixels per copied texture, in order of id, so the
  // second one covers 128 to 256; a failed pull leaves no gap.
  int x = 0;
  // Every texture that has had a frame is pulled again for each frame; the
  // transcript notes only the pulls that follow a new frame.
  for (const auto& [id, state] : s.textures) {
    // Textures in state kShown go on to be pulled as well, because the clear above has wiped their
    // earlier copy.
    if (state == kNoFrame || gl_.gl_external_texture_frame_callback == nullptr) continue;
    FlutterOpenGLTexture tex{};
    const bool ok = gl_.gl_external_texture_frame_callback(user_data_, id, kTextureFrameSize,
                                                           kTextureFrameSize, &tex);
    rapidjson::Document d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    d.AddMember("id", id, a).AddMember("ok", ok, a);
    if (ok)
      d.AddMember("target", tex.target, a)
          .AddMember("name", tex.name, a)
          .AddMember("format", tex.format, a);
    if (state == kNewFrame) transcript_->Append("texture_frame", std::move(d));
    if (!ok) continue;
    // Copy the texture into the frame through a read framebuffer; the
    // host's callback may have switched bindings, so rebind ours after.
    if (fn_->GenFramebuffers && fn_->FramebufferTexture2D && fn_->BlitFramebuffer &&
        fn_->DeleteFramebuffers) {
      GLuint read = 0;
      fn_->GenFramebuffers(1, &read);
      fn_->BindFramebuffer(kReadFramebuffer, read);
      fn_->FramebufferTexture2D(kReadFramebuffer, kColorAttachment0, tex.target, tex.name, 0);
      fn_->BindFramebuffer(kDrawFramebuffer, fbo);
      // OpenGL counts y from the bottom: with h = 600, source row 0 lands at y 600, the top edge,
      // and the copy reaches down to 472.
      const int t = static_cast<int>(kTextureFrameSize);
      // Flip vertically: texture row 0 is the image's top row.
      fn_->BlitFramebuffer(0, 0, t, t, x, h, x + t, h - t, kColorBufferBit, kNearest);
      fn_->BindFramebuffer(kFramebuffer, fbo);
      fn_->DeleteFramebuffers(1, &read);
      x += t;
    }
    // Comes after the copy, since the host may release the texture here. It is also called when
    // the copy was skipped for want of functions.
    if (tex.destruction_callback) tex.destruction_callback(tex.user_data);
  }

  // Present has to come before clear_current, as swapping buffers generally needs the context
  // still current.
  const bool presented = gl_.present(user_data_);
  gl_.clear_current(user_data_);
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A failed present does not count, so its transcript entry repeats the last number: after
    // frame 7 it says presented false, frame 7.
    if (presented) ++presented_;
    number = presented_;
  }
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  d.AddMember("presented", presented, a).AddMember("frame", number, a);
  d.AddMember("width", static_cast<uint64_t>(s.width), a)
      .AddMember("height", static_cast<uint64_t>(s.height), a);
  rapidjson::Value color(rapidjson::kArrayType);
  for (float c : s.color) color.PushBack(static_cast<double>(c), a);
  d.AddMember("color", color, a);
  d.AddMember("ui", drawUi && font_ != nullptr, a);
  d.AddMember("text", drawUi && font_ != nullptr && font_->has_glyphs(), a);
  transcript_->Append("frame", std::move(d));
}

void RenderThread::DrawUi(const Snapshot& s, GLuint fbo) {
  // Without a readable font the screen keeps its shapes and loses its text.
  if (!font_) {
    // Once font_ is set, later frames skip both the load and the note, even if it is the font
    // without glyphs.
    font_ = Font::Load(fontPath(), kUiFontPixels);
    if (!font_) {
      Note("font not loaded");
      font_ = Font::WithoutGlyphs(kUiFontPixels);
    }
  }
  // If one of these is missing, the UI is left out and the frame keeps its clear colour.
  if (!font_ || !fn_->GenTextures || !fn_->TexImage2D || !fn_->BindTexture || !fn_->TexParameteri ||
      !fn_->DeleteTextures || !fn_->GenFramebuffers || !fn_->FramebufferTexture2D ||
      !fn_->BlitFramebuffer || !fn_->DeleteFramebuffers)
    return;
  rapidjson::Document ui;
  ui.Parse(ui_.Json().c_str());
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  Canvas canvas(w, h, kUiBackground);
  PaintUi(ui, *font_, canvas);

  // One texture of the picture, copied into the host's framebuffer upside
  // down (the canvas's first row is the top one).
  GLuint tex = 0, read = 0;
  fn_->GenTextures(1, &tex);
  fn_->BindTexture(kTexture2D, tex);
  fn_->TexParameteri(kTexture2D, kTextureMinFilter, static_cast<int>(kNearest));
  fn_->TexParameteri(kTexture2D, kTextureMagFilter, static_cast<int>(kNearest));
  fn_->TexImage2D(kTexture2D, 0, static_cast<int>(kRgba8), w, h, 0, kRgba, kUnsignedByte,
                  canvas.pixels().data());
  fn_->GenFramebuffers(1, &read);
  fn_->BindFramebuffer(kReadFramebuffer, read);
  fn_->FramebufferTexture2D(kReadFramebuffer, kColorAttachment0, kTexture2D, tex, 0);
  fn_->BindFramebuffer(kDrawFramebuffer, fbo);
  // The destination's y runs from h to 0: with h = 480, canvas row 0 ends up at the top edge. Both
  // rectangles have the same size, so nothing is scaled.
  fn_->BlitFramebuffer(0, 0, w, h, 0, h, w, 0, kColorBufferBit, kNearest);
  // Binds the host's framebuffer for reading and drawing again, so `read` is out of use when it is
  // deleted and the texture copies that follow start from the expected binding.
  fn_->BindFramebuffer(kFramebuffer, fbo);
  fn_->DeleteFramebuffers(1, &read);
  fn_->BindTexture(kTexture2D, 0);
  fn_->DeleteTextures(1, &tex);
}

}  // namespace standin
