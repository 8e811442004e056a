// The process's one GTK thread (Linux). GTK accepts calls from one thread
// only, and only one thread can run the default main context, so every GTK
// user of the host (the web view, the image picker's file chooser) runs its
// GTK work here and nowhere else.
//
// Threads: the GTK thread is started on first use, initialises GTK and runs
// the default main context for the rest of the process (GTK cannot be shut
// down and started again); it is owned by this module and never stopped.
// Post may be called from any thread; Call from any thread but the GTK
// thread.
#pragma once

#include <functional>
#include <future>
#include <thread>

#include "base/error.h"

namespace deskhost::host_services::gtk {

// Starts the GTK thread if needed and tells whether GTK is usable (an
// error when no display could be opened). Any thread but the GTK thread.
Status Start();

// True on the GTK thread.
bool OnGtkThread();

// Queues `fn` to run on the GTK thread, also when called from that thread
// (never run in place). REQUIRES: Start() succeeded.
void Post(std::function<void()> fn);

// Runs `fn` on the GTK thread and waits for its result. REQUIRES: Start()
// succeeded; not on the GTK thread.
template <typename T>
T Call(std::function<T()> fn) {
  std::promise<T> done;
  Post([&] { done.set_value(fn()); });
  return done.get_future().get();
}

// Test hook: `observer` runs on the thread of every job Post runs, just
// before it (empty: none). Any thread.
void SetJobObserverForTesting(std::function<void()> observer);

}  // namespace deskhost::host_services::gtk
