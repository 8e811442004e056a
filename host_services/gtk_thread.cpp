#include "host_services/gtk_thread.h"

#include <gtk/gtk.h>

#include <chrono>
#include <mutex>

namespace deskhost::host_services::gtk {
namespace {

// A display that is busy accepting other clients can refuse one
// connection; a few tries tell that apart from no display at all.
constexpr int kDisplayAttempts = 5;
constexpr std::chrono::milliseconds kDisplayRetryDelay{200};

struct State {
  Status status;
  std::thread::id id;
};

std::mutex& ObserverMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& Observer() {
  static std::function<void()> observer;
  return observer;
}

const State& Thread() {
  // Started once, on first use; lives with the process.
  static const State* state = [] {
    auto* s = new State();
    std::promise<Status> started;
    std::thread thread([s, &started] {
      s->id = std::this_thread::get_id();
      bool opened = false;
      for (int attempt = 0; attempt < kDisplayAttempts && !opened; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kDisplayRetryDelay);
        opened = gtk_init_check(nullptr, nullptr);
      }
      if (!opened) {
        started.set_value(Error("cannot open the display"));
        return;
      }
      // Owns the default context from here on, before anyone may post.
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      started.set_value(Ok());
      g_main_loop_run(loop);
    });
    s->status = started.get_future().get();
    thread.detach();
    return s;
  }();
  return *state;
}

}  // namespace

Status Start() { return Thread().status; }

bool OnGtkThread() { return Thread().id == std::this_thread::get_id(); }

void Post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // Always queued: g_main_context_invoke would run `fn` on the calling
  // thread whenever that thread manages to acquire the context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::function<void()> observer;
        {
          std::lock_guard<std::mutex> lock(ObserverMutex());
          observer = Observer();
        }
        if (observer) observer();
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void SetJobObserverForTesting(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  Observer() = std::move(observer);
}

}  // namespace deskhost::host_services::gtk
