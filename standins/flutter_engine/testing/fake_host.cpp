/*
 * Plays the host program for engine tests: it hands the engine a set of callbacks and records what
 * the engine does with them. The constructor prepares files and structures, Run starts the engine
 * with `this` as user data, and the static callbacks cast that pointer back to find their host.
 * Posted tasks are only stored; they run when the test calls RunDueTasks or RunUntil. mu_ guards
 * the lists of tasks, messages and replies, while the GL record has a mutex of its own. The fake
 * GL functions find their host through one global pointer, so only one FakeHost may live at a
 * time.
 */
#include "fake_host.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace standin::testing {
namespace {

// The fake GL functions have no user data; they report to the live host.
std::atomic<FakeHost*> g_host{nullptr};

// The engine reaches this through the pointer Resolve returned. The lock keeps a reader from
// seeing a colour with only some of its parts updated.
void FakeClearColor(float r, float g, float b, float a) {
  auto& gl = g_host.load()->gl();
  std::lock_guard<std::mutex> lock(gl.mu);
  gl.last_color = {r, g, b, a};
}
void FakeClear(unsigned int) { ++g_host.load()->gl().clears; }
void FakeViewport(int, int, int, int) {}
void FakeBindFramebuffer(unsigned int, unsigned int) {}

// A fresh folder of its own: create_directory fails on a name already taken,
// so a parallel test never shares one.
std::string MakeTempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("engine-test-" + std::to_string(random()) + std::to_string(random()));
    std::error_code ec;
    // The error-code form returns false for a name already taken instead of throwing, so the loop
    // simply draws another. The generic form uses forward slashes, in line with the "/" joined on
    // by the constructor.
    if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
  }
  return std::string();
}

}  // namespace

FakeHost::FakeHost() {
  g_host.store(this);
  const std::string root = MakeTempDir();
  assets_path = root + "/flutter_assets";
  icu_path = root + "/icudtl.dat";
  std::filesystem::create_directories(assets_path);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before Run names it.
  std::ofstream(icu_path) << "icu";

  config.type = kOpenGL;
  auto& gl = config.open_gl;
  // The embedder API reads struct_size to learn which fields the caller knows, so it must be set
  // in each structure handed over.
  gl.struct_size = sizeof(FlutterOpenGLRendererConfig);
  gl.make_current = MakeCurrent;
  gl.clear_current = ClearCurrent;
  gl.present = Present;
  gl.fbo_callback = Fbo;
  gl.make_resource_current = MakeResourceCurrent;
  gl.gl_proc_resolver = Resolve;
  gl.gl_external_texture_frame_callback = TextureFrame;

  platform.struct_size = sizeof(FlutterTaskRunnerDescription);
  platform.user_data = this;
  platform.runs_task_on_current_thread_callback = RunsOnCurrentThread;
  platform.post_task_callback = PostTask;
  runners.struct_size = sizeof(FlutterCustomTaskRunners);
  // The argument structures point at members of this object, so it must stay at its address for as
  // long as the engine uses them.
  runners.platform_task_runner = &platform;

  args.struct_size = sizeof(FlutterProjectArgs);
  args.platform_message_callback = OnMessage;
  args.custom_task_runners = &runners;
}

FakeHost::~FakeHost() {
  // The engine goes first: its callbacks use this object and g_host, which must both still be
  // there during shutdown.
  if (engine != nullptr) Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(assets_path).parent_path(), ec);
  g_host.store(nullptr);
}

FlutterEngineResult FakeHost::Run(size_t version) {
  platform_thread_ = std::this_thread::get_id();
  // Paths set by a test beforehand are kept, so it can start the engine with others of its choice.
  if (args.assets_path == nullptr) args.assets_path = assets_path.c_str();
  if (args.icu_data_path == nullptr) args.icu_data_path = icu_path.c_str();
  // Rebuilt on each run, because the pointers lead into the strings of `argv` and go stale when
  // those change.
  argv_ptrs_.clear();
  for (const auto& a : argv) argv_ptrs_.push_back(a.c_str());
  args.command_line_argc = static_cast<int>(argv_ptrs_.size());
  args.command_line_argv = argv_ptrs_.data();
  return FlutterEngineRun(version, &config, &args, this, &engine);
}

FlutterEngineResult FakeHost::Shutdown() {
  const auto r = FlutterEngineShutdown(engine);
  // Cleared whatever the result was, so the destructor does not shut the same engine down a second
  // time.
  engine = nullptr;
  return r;
}

std::vector<FakeHost::Posted> FakeHost::posted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posted_;
}

// Picks the due tasks under the lock but runs them without it, because a running task may post
// another and PostTask takes the same mutex. Tasks posted meanwhile wait for the next call.
size_t FakeHost::RunDueTasks() {
  const uint64_t now = FlutterEngineGetCurrentTime();
  std::vector<size_t> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < posted_.size(); ++i)
      if (!ran_[i] && posted_[i].target_ns <= now) due.push_back(i);
    // Earliest target first, and posting order among equals: targets 5, 3, 5 run as indexes 1, 0,
    // 2.
    std::stable_sort(due.begin(), due.end(), [&](size_t a, size_t b) {
      return posted_[a].target_ns < posted_[b].target_ns;
    });
    // Marked before running, so a nested call from within a task does not pick them again.
    for (size_t i : due) ran_[i] = true;
  }
  for (size_t i : due) {
    FlutterTask task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied out, since a task posted during the run can make the vector move its elements.
      task = posted_[i].task;
    }
    const auto r = FlutterEngineRunTask(engine, &task);
    std::lock_guard<std::mutex> lock(mu_);
    run_results_.push_back(r);
  }
  return due.size();
}

bool FakeHost::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout. It runs on the calling thread between rounds of tasks, and a long task can overrun
  // the deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (RunDueTasks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<FlutterEngineResult> FakeHost::run_results() const {
  std::lock_guard<std::mutex> lock(mu_);
  return run_results_;
}

std::vector<FakeHost::Message> FakeHost::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<FakeHost::Reply> FakeHost::replies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return replies_;
}

FlutterEngineResult FakeHost::SendWithReply(const std::string& channel,
                                            const std::vector<uint8_t>& data, int tag,
                                            FlutterPlatformMessageResponseHandle** handle_out) {
  // `tag` comes back in the recorded reply, which tells apart answers to several messages. The
  // pair lives on the heap so that its address stays the same when the unique_ptr is moved into
  // reply_cells_.
  auto cell = std::make_unique<std::pair<FakeHost*, int>>(this, tag);
  FlutterPlatformMessageResponseHandle* handle = nullptr;
  auto r = FlutterPlatformMessageCreateResponseHandle(engine, OnReply, cell.get(), &handle);
  if (r != kSuccess) return r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept by the host because OnReply may come long after this method has returned; stored before
    // sending, as the reply could also come at once.
    reply_cells_.push_back(std::move(cell));
  }
  if (handle_out) *handle_out = handle;
  FlutterPlatformMessage m{sizeof(FlutterPlatformMessage), channel.c_str(), data.data(),
                           data.size(), handle};
  return FlutterEngineSendPlatformMessage(engine, &m);
}

bool FakeHost::MakeCurrent(void* self) {
  auto* h = static_cast<FakeHost*>(self);
  ++h->gl_.make_current;
  // A refusal is counted as a call but leaves the depth alone, so no ClearCurrent is expected
  // after it.
  if (!h->make_current_answer.load()) return false;
  // fetch_add returns the former value: anything but 0 means the context was already current.
  // ClearCurrent expects 1 in the same way.
  if (h->current_depth_.fetch_add(1) != 0) h->gl_.in_order = false;
  return true;
}
bool FakeHost::ClearCurrent(void* self) {
  auto* h = static_cast<FakeHost*>(self);
  if (h->current_depth_.fetch_sub(1) != 1) h->gl_.in_order = false;
  ++h->gl_.clear_current;
  return true;
}
bool FakeHost::Present(void* self) {
  auto* h = static_cast<FakeHost*>(self);
  // Presenting is in order only while the context is current and after at least one glClear since
  // the host was made.
  if (h->current_depth_.load() != 1 || h->gl_.clears.load() == 0) h->gl_.in_order = false;
  ++h->gl_.present;
  return true;
}
uint32_t FakeHost::Fbo(void*) { return 0; }
bool FakeHost::MakeResourceCurrent(void* self) {
  ++static_cast<FakeHost*>(self)->gl_.resource_current;
  return false;
}
void* FakeHost::Resolve(void* self, const char* name) {
  auto& gl = static_cast<FakeHost*>(self)->gl_;
  {
    std::lock_guard<std::mutex> lock(gl.mu);
    // Names are recorded even when no function is found for them, so a test can see everything the
    // engine asked for.
    gl.resolved.emplace_back(name);
  }
  const std::string n = name;
  if (n == "glClearColor") return reinterpret_cast<void*>(&FakeClearColor);
  if (n == "glClear") return reinterpret_cast<void*>(&FakeClear);
  if (n == "glViewport") return reinterpret_cast<void*>(&FakeViewport);
  if (n == "glBindFramebuffer") return reinterpret_cast<void*>(&FakeBindFramebuffer);
  return nullptr;
}
bool FakeHost::TextureFrame(void* self, int64_t id, size_t w, size_t h, FlutterOpenGLTexture* out) {
  auto* host = static_cast<FakeHost*>(self);
  {
    std::lock_guard<std::mutex> lock(host->gl_.mu);
    // Recorded before the answer is chosen, so refused requests are visible too.
    host->gl_.texture_requests.push_back({id, static_cast<int64_t>(w), static_cast<int64_t>(h)});
  }
  if (!host->texture_answer) return false;
  out->target = 0x0DE1;  // GL_TEXTURE_2D
  out->name = 7;
  out->format = 0x8058;  // GL_RGBA8
  return true;
}
// Answers true on whatever thread it is asked; PostTask records the real thread.
bool FakeHost::RunsOnCurrentThread(void*) { return true; }
void FakeHost::PostTask(FlutterTask task, uint64_t target, void* self) {
  auto* h = static_cast<FakeHost*>(self);
  std::lock_guard<std::mutex> lock(h->mu_);
  h->posted_.push_back({task, target, FlutterEngineGetCurrentTime(), std::this_thread::get_id()});
  // Both vectors grow under the same lock, because RunDueTasks uses one index for the two.
  h->ran_.push_back(false);
}
void FakeHost::OnMessage(const FlutterPlatformMessage* m, void* self) {
  auto* h = static_cast<FakeHost*>(self);
  std::lock_guard<std::mutex> lock(h->mu_);
  // The payload is copied, as the engine's buffer is only good during the callback. The response
  // handle is kept as it is for a later answer.
  h->messages_.push_back({m->channel,
                          std::vector<uint8_t>(m->message, m->message + m->message_size),
                          m->response_handle, std::this_thread::get_id()});
}
void FakeHost::OnReply(const uint8_t* data, size_t size, void* user_data) {
  // The pair made in SendWithReply leads back to the host and the tag, since this callback gets no
  // other context.
  auto* cell = static_cast<std::pair<FakeHost*, int>*>(user_data);
  std::lock_guard<std::mutex> lock(cell->first->mu_);
  cell->first->replies_.push_back(
      {cell->second, std::vector<uint8_t>(data, data + size), std::this_thread::get_id()});
}

}  // namespace standin::testing
