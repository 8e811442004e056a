#include "flutter/application.h"

#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/executable_path.h"
#include "base/intervals.h"
#include "flutter/glfw_window_port.h"
#include "flutter/internal/debouncer.h"
#include "flutter/internal/event_loop.h"
#include "flutter/internal/glfw_waiter.h"
#include "flutter/internal/tasker.h"
#include "flutter/messenger.h"
#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/method_call.h"
#include "flutter/plugin/task_group.h"
#include "flutter/user_pointer.h"
#include "flutter/window_manager.h"

namespace deskhost {

// The objects one run creates; reached from the window callbacks through the
// user-pointer cell. Main thread only.
struct RunningState {
  const Builtins* builtins = nullptr;
  WindowManager* windows = nullptr;
  GlfwWindowPort* port = nullptr;
  internal::Debouncer* move_debouncer = nullptr;
  internal::Tasker* debounce_tasker = nullptr;
  // A fault raised inside a window callback; rethrown once GLFW's wait has
  // returned, so that it never unwinds through GLFW's C frames.
  std::exception_ptr fault;
};

namespace {

constexpr const char* kInitialTitle = "Loading..";

Error GlfwError(const char* fallback) {
  const char* description = nullptr;
  glfwGetError(&description);
  return Error(description != nullptr ? description : fallback);
}

RunningState& RunStateOf(GLFWwindow* window) {
  return *static_cast<UserPointerCell*>(glfwGetWindowUserPointer(window))->run;
}

// Runs a window callback's body, keeping a fault for the main loop.
template <class F>
void Guarded(GLFWwindow* window, F&& body) {
  RunningState& run = RunStateOf(window);
  if (run.fault) return;
  try {
    body(run);
  } catch (...) {
    run.fault = std::current_exception();
  }
}

// The engine renders through an OpenGL 3.3 core context.
constexpr int kGlContextMajor = 3;
constexpr int kGlContextMinor = 3;

void SetContextHints() {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, kGlContextMajor);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, kGlContextMinor);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
}

void InstallGlfwCallbacks(GLFWwindow* window) {
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
    Guarded(w, [](RunningState& run) { run.windows->Refresh(*run.port); });
  });
  glfwSetWindowPosCallback(window, [](GLFWwindow* w, int, int) {
    Guarded(w, [](RunningState& run) {
      // The timer thread waits in Do until the main loop has refreshed.
      run.move_debouncer->Add(
          [tasker = run.debounce_tasker, windows = run.windows, port = run.port] {
            tasker->Do([windows, port] { windows->Refresh(*port); });
          });
    });
  });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    Guarded(w, [=](RunningState& run) {
      if (run.builtins->text_input_key) run.builtins->text_input_key(key, scancode, action, mods);
      if (run.builtins->key_event_send) run.builtins->key_event_send(key, scancode, action, mods);
    });
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int codepoint) {
    Guarded(w, [=](RunningState& run) {
      if (run.builtins->text_input_char) run.builtins->text_input_char(codepoint);
    });
  });
  glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
    Guarded(w, [=](RunningState& run) {
      if (run.builtins->lifecycle_iconify) run.builtins->lifecycle_iconify(iconified == GLFW_TRUE);
    });
  });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
    Guarded(w,
            [=](RunningState& run) { run.windows->CursorEnter(*run.port, entered == GLFW_TRUE); });
  });
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
    Guarded(w, [=](RunningState& run) { run.windows->CursorMoved(*run.port, x, y); });
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
    Guarded(w,
            [=](RunningState& run) { run.windows->MouseButton(*run.port, button, action, mods); });
  });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) {
    Guarded(w, [=](RunningState& run) { run.windows->Scroll(*run.port, dx, dy); });
  });
}

void UninstallGlfwCallbacks(GLFWwindow* window) {
  glfwSetWindowRefreshCallback(window, nullptr);
  glfwSetWindowPosCallback(window, nullptr);
  glfwSetKeyCallback(window, nullptr);
  glfwSetCharCallback(window, nullptr);
  glfwSetWindowIconifyCallback(window, nullptr);
  glfwSetCursorEnterCallback(window, nullptr);
  glfwSetCursorPosCallback(window, nullptr);
  glfwSetMouseButtonCallback(window, nullptr);
  glfwSetScrollCallback(window, nullptr);
}

std::string EngineResultText(embedder::EngineResult code) {
  switch (code) {
    case embedder::kResultInvalidLibraryVersion:
      return "invalid library version";
    case embedder::kResultInvalidArguments:
      return "invalid arguments";
    default:
      return "unknown result code";
  }
}

}  // namespace

// What Run has set up so far, torn down in the fixed order on every way out.
struct Application::Running {
  Application& app;
  bool glfw_up = false;
  bool engine_started = false;
  std::unique_ptr<UserPointerCell> cell;

  // Main-thread queues and the objects behind them.
  std::unique_ptr<EngineBindingLink> link;
  std::unique_ptr<Messenger> msgr;
  std::shared_ptr<TextureRegistry> textures;
  std::unique_ptr<internal::EventLoop> loop;
  std::unique_ptr<internal::Tasker> debounce_tasker;
  std::unique_ptr<internal::Debouncer> move_debouncer;
  std::unique_ptr<WindowManager> windows;
  std::unique_ptr<GlfwWindowPort> port;
  RunningState state;

  explicit Running(Application& a) : app(a) {}

  // Releases every thread that waits for the main loop; the loop is over.
  void CloseQueues() {
    if (debounce_tasker) debounce_tasker->Close();
    move_debouncer.reset();
    if (app.builtins_.close_platform_tasks) app.builtins_.close_platform_tasks();
    if (msgr) msgr->Close();
    if (textures && app.builtins_.close_texture_tasks) app.builtins_.close_texture_tasks(*textures);
  }

  // Every channel's handler tasks ended and their threads joined, while
  // the engine, windows and plugins still live; the waiters they may block
  // on were released by CloseQueues. A handler still running after the
  // bound (stuck in a library, or a dialog waiting for a person) is left to
  // finish on its own: what it holds of its channel and of the messenger's
  // reply path stays alive with it, its later sends fail once the messenger
  // is gone, and the plugins are kept to the end of the process, never
  // destroyed, since that handler may still use its own.
  void CloseChannelTasks() {
    const auto bound = internal::Scaled(internal::kChannelTaskCloseTimeout);
    const size_t left = plugin::CloseEveryTaskGroup(bound);
    if (left == 0) return;
    PrintLine("deskhost: WARNING " + std::to_string(left) +
              " channel handler task(s) still running after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) +
              " ms; left to finish on their own");
    static auto* kept = new std::vector<std::shared_ptr<Plugin>>();
    kept->insert(kept->end(), app.config_.plugins.begin(), app.config_.plugins.end());
  }

  ~Running() { ShutDown(); }

  // Undoes what the phases set up, in the fixed order: callbacks off, every
  // waiter released, every channel handler ended, the engine shut down, then
  // the windows and GLFW.
  void ShutDown() {
    if (app.window_ != nullptr) UninstallGlfwCallbacks(app.window_);
    CloseQueues();
    CloseChannelTasks();
    if (engine_started) (void)app.engine_->Shutdown();
    if (app.window_ != nullptr) glfwSetWindowUserPointer(app.window_, nullptr);
    cell.reset();
    if (app.resource_window_ != nullptr) glfwDestroyWindow(app.resource_window_);
    app.resource_window_ = nullptr;
    if (app.window_ != nullptr) glfwDestroyWindow(app.window_);
    app.window_ = nullptr;
    if (glfw_up) glfwTerminate();
  }
};

Application::Application(const std::vector<Option>& options, const Builtins& builtins)
    : builtins_(builtins) {
  std::vector<Option> all = options;
  for (const auto& plugin : builtins.plugins) all.push_back(AddPlugin(plugin));
  for (const Option& option : all) option(config_);
}

Application::~Application() = default;

Status Application::Run() {
  Running r(*this);
  DESKHOST_TRY(CreateWindows(r));
  DESKHOST_TRY(ConfigureEngine(r));
  StartEngine(r);
  DESKHOST_TRY(InitPlugins(r));
  InstallWindowCallbacks(r);
  RunLoop(r);
  // The engine is shut down and the windows destroyed as `r` goes.
  PrintLine("deskhost: closing application");
  return Ok();
}

Status Application::CreateWindows(Running& r) {
  if (glfwInit() != GLFW_TRUE) return GlfwError("cannot initialise GLFW").Wrap("glfw init");
  r.glfw_up = true;

  GLFWmonitor* monitor = nullptr;
  switch (config_.window_mode) {
    case WindowMode::kDefault:
      break;
    case WindowMode::kBorderless:
      glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
      break;
    case WindowMode::kFullscreen: {
      monitor = glfwGetPrimaryMonitor();
      const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
      if (mode == nullptr) return GlfwError("no primary monitor").Wrap("creating glfw window");
      config_.window_initial_dimensions.width = mode->width;
      config_.window_initial_dimensions.height = mode->height;
      glfwWindowHint(GLFW_RED_BITS, mode->redBits);
      glfwWindowHint(GLFW_GREEN_BITS, mode->greenBits);
      glfwWindowHint(GLFW_BLUE_BITS, mode->blueBits);
      glfwWindowHint(GLFW_REFRESH_RATE, mode->refreshRate);
      break;
    }
    default:
      return Error("invalid window mode deskhost::WindowMode");
  }

  SetContextHints();
  if (config_.window_initial_location.xpos != 0) glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  window_ = glfwCreateWindow(static_cast<int>(config_.window_initial_dimensions.width),
                             static_cast<int>(config_.window_initial_dimensions.height),
                             kInitialTitle, monitor, nullptr);
  if (window_ == nullptr) return GlfwError("no window").Wrap("creating glfw window");
  glfwDefaultWindowHints();
  if (config_.window_initial_location.xpos != 0) {
    glfwSetWindowPos(window_, static_cast<int>(config_.window_initial_location.xpos),
                     static_cast<int>(config_.window_initial_location.ypos));
    glfwShowWindow(window_);
  }

  // The resource window shares the main window's context for uploads; the
  // run goes on without it.
  SetContextHints();
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  resource_window_ = glfwCreateWindow(1, 1, "", nullptr, window_);
  if (resource_window_ == nullptr) {
    PrintLine("deskhost: WARNING " +
              GlfwError("no window").Wrap("error creating the resource window").Text());
  }
  glfwDefaultWindowHints();

  if (config_.window_icon_provider) {
    auto images = config_.window_icon_provider();
    if (!images.ok()) return images.error().Wrap("getting images from icon provider");
    std::vector<GLFWimage> icons;
    for (Image& image : *images) {
      icons.push_back(GLFWimage{image.width, image.height, image.pixels.data()});
    }
    glfwSetWindowIcon(window_, static_cast<int>(icons.size()), icons.data());
  }

  if (config_.window_dimension_limits.min_width != 0) {
    const auto& l = config_.window_dimension_limits;
    glfwSetWindowSizeLimits(window_, static_cast<int>(l.min_width), static_cast<int>(l.min_height),
                            static_cast<int>(l.max_width), static_cast<int>(l.max_height));
  }
  return Ok();
}

Status Application::ConfigureEngine(Running& r) {
  engine_ = std::make_unique<embedder::FlutterEngine>();
  embedder::FlutterEngine& engine = *engine_;
  r.link = std::make_unique<EngineBindingLink>(engine);
  r.msgr = std::make_unique<Messenger>(*r.link, [] { internal::GlfwPostEmptyEvent(); });
  // This thread drains the queue, so a hand-over made on it runs at once.
  r.msgr->engine_tasker().BindToCurrentThread();
  if (builtins_.new_texture_registry) r.textures = builtins_.new_texture_registry(window_, engine);
  r.loop = std::make_unique<internal::EventLoop>(
      [] { internal::GlfwPostEmptyEvent(); },
      [&engine](const internal::EngineTask& task) { return engine.RunTask(task); },
      [] { return embedder::FlutterEngine::CurrentTime(); });

  if (config_.flutter_assets_path.empty() || config_.icu_data_path.empty()) {
    auto dir = internal::ExecutableDir();
    if (!dir.ok()) return dir.error().Wrap("failed to resolve path for executable");
    if (config_.flutter_assets_path.empty())
      config_.flutter_assets_path = dir.value() + "/flutter_assets";
    if (config_.icu_data_path.empty()) config_.icu_data_path = dir.value() + "/icudtl.dat";
  }
  engine.AssetsPath = config_.flutter_assets_path;
  engine.IcuDataPath = config_.icu_data_path;

  GLFWwindow* window = window_;
  GLFWwindow* resourceWindow = resource_window_;
  engine.GLMakeCurrent = [window] {
    glfwMakeContextCurrent(window);
    return true;
  };
  engine.GLClearCurrent = [] {
    glfwMakeContextCurrent(nullptr);
    return true;
  };
  engine.GLPresent = [window] {
    glfwSwapBuffers(window);
    return true;
  };
  engine.GLFboCallback = [] { return 0u; };
  engine.GLMakeResourceCurrent = [resourceWindow] {
    if (resourceWindow == nullptr) return false;
    glfwMakeContextCurrent(resourceWindow);
    return true;
  };
  engine.GLProcResolver = [](const std::string& name) {
    return reinterpret_cast<void*>(glfwGetProcAddress(name.c_str()));
  };
  if (r.textures && builtins_.texture_frame) {
    engine.GLExternalTextureFrameCallback =
        [textures = r.textures, frame = builtins_.texture_frame](int64_t id, size_t w, size_t h) {
          return frame(*textures, id, w, h);
        };
  }
  internal::EventLoop* loop = r.loop.get();
  engine.TaskRunnerRunOnCurrentThread = [loop] { return loop->RunOnCurrentThread(); };
  engine.TaskRunnerPostTask = [loop](internal::EngineTask task, uint64_t target) {
    loop->PostTask(task, target);
  };
  Messenger* msgr = r.msgr.get();
  engine.PlatformMessageCallback = [msgr](const embedder::PlatformMessage& m) {
    msgr->HandlePlatformMessage(m);
  };

  if (builtins_.set_keyboard_layout) builtins_.set_keyboard_layout(config_.keyboard_layout);
  return Ok();
}

void Application::StartEngine(Running& r) {
  r.state.builtins = &builtins_;
  r.cell = std::make_unique<UserPointerCell>();
  r.cell->engine = engine_.get();
  r.cell->run = &r.state;
  glfwSetWindowUserPointer(window_, r.cell.get());
  const embedder::EngineResult started = engine_->Run(r.cell.get(), config_.vm_arguments);
  if (started != embedder::kResultSuccess) {
    PrintLine("deskhost: engine.Run() returned result code " + std::to_string(started) + " (" +
              EngineResultText(started) + ")");
    std::fflush(stdout);
    std::_Exit(1);  // at once: nothing is torn down
  }
  // From here on a failed start-up shuts the engine down too: its render
  // thread uses the main window, which the tear-down destroys.
  r.engine_started = true;
}

Status Application::InitPlugins(Running& r) {
  for (const auto& plugin : config_.plugins) {
    Status s = plugin->InitPlugin(*r.msgr);
    if (!s.ok()) return s.error().Wrap("failed to initialize plugin " + plugin->TypeName());
    if (auto* glfwPlugin = dynamic_cast<PluginGLFW*>(plugin.get())) {
      Status g = glfwPlugin->InitPluginGLFW(window_);
      if (!g.ok()) return g.error().Wrap("failed to initialize glfw plugin" + plugin->TypeName());
    }
    if (auto* texturePlugin = dynamic_cast<PluginTexture*>(plugin.get())) {
      Status t = texturePlugin->InitPluginTexture(r.textures.get());
      if (!t.ok()) {
        return t.error().Wrap("failed to initialize texture plugin" + plugin->TypeName());
      }
    }
  }

  const char* route = std::getenv("DESKHOST_ROUTE");
  if (route != nullptr && route[0] != '\0' && builtins_.add_flutter_initialized) {
    builtins_.add_flutter_initialized([msgr = r.msgr.get(), route = std::string(route)] {
      // Sent as a method channel's call would be, without registering a
      // second handler for the navigation plugin's channel.
      auto call = plugin::JSONMethodCodec::Shared()->EncodeMethodCall(
          plugin::MethodCall("pushRoute", plugin::CodecValue(route)));
      if (call.ok()) (void)msgr->Send("flutter/navigation", *call);
    });
  }
  return Ok();
}

void Application::InstallWindowCallbacks(Running& r) {
  r.port = std::make_unique<GlfwWindowPort>(window_);
  r.windows = std::make_unique<WindowManager>(config_.force_pixel_ratio);
  r.windows->Refresh(*r.port);

  // Drained by this thread's loop; the debouncer's timer thread hands over.
  r.debounce_tasker = std::make_unique<internal::Tasker>([] { internal::GlfwPostEmptyEvent(); },
                                                         std::this_thread::get_id());
  r.move_debouncer = std::make_unique<internal::Debouncer>(internal::kWindowMoveDebounceInterval);
  r.state.windows = r.windows.get();
  r.state.port = r.port.get();
  r.state.move_debouncer = r.move_debouncer.get();
  r.state.debounce_tasker = r.debounce_tasker.get();
  InstallGlfwCallbacks(window_);
}

void Application::RunLoop(Running& r) {
  while (glfwWindowShouldClose(window_) != GLFW_TRUE) {
    r.loop->WaitForEvents(internal::GlfwWaitEventsTimeout);
    if (r.state.fault) std::rethrow_exception(std::exchange(r.state.fault, nullptr));
    r.debounce_tasker->ExecuteTasks();
    if (builtins_.execute_platform_tasks) builtins_.execute_platform_tasks();
    r.msgr->engine_tasker().ExecuteTasks();
    if (r.textures && builtins_.execute_texture_tasks) builtins_.execute_texture_tasks(*r.textures);
  }
}

std::unique_ptr<Application> NewApplication(const std::vector<Option>& options) {
  return std::make_unique<Application>(options, SharedBuiltins());
}

Status Run(const std::vector<Option>& options) { return NewApplication(options)->Run(); }

}  // namespace deskhost
