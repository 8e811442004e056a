// A library loaded by its bare Windows name on the first look-up of any
// export, with each export looked up once and kept; neither is ever
// unloaded. Exports come out as the function types the library's header
// declares. Plugins keep one for the process and take its failures as
// their own exceptions (FunctionOrThrow).
//
// Threads: any thread, several at once; one mutex guards the library, the
// cached exports and the printed-once flag, and is held across loading so
// only one thread ever loads. The printed line goes out under that mutex.
// Ownership: the LazyLibrary owns its Library; export addresses stay valid
// for the process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "host_services/library_loader.h"

namespace deskhost::host_services {

// The detail of an error from a library that could not be loaded (as
// opposed to an export it lacks). Text is the loader's own text.
class LibraryUnavailable : public ErrorPayload {
 public:
  explicit LibraryUnavailable(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class LazyLibrary {
 public:
  // Turns the loader's error text into the one line printed the first time
  // loading fails. Called under the lock; must not call back into this.
  using FailureLine = std::function<std::string(const std::string& load_error)>;

  // How the error of a library that cannot be loaded reads: the loader's
  // text alone, or led by the bare name ("chatbridge.dll: <loader text>").
  // The printed failure line gets the loader's text alone either way.
  enum class LoadErrorText { kLoaderText, kNamed };

  LazyLibrary(std::string bare_name, FailureLine failure_line,
              LoadErrorText load_error_text = LoadErrorText::kLoaderText);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of export `name`, loading the library first if need be.
  // A library that cannot be loaded gives an error carrying
  // LibraryUnavailable (and prints the failure line the first time; a
  // later call tries loading again); a missing export gives the loader's
  // error. Any thread.
  Result<void*> Export(std::string_view name);

  // Export `name` as the function type `Fn` its library's header declares
  // (`decltype(::Name)`), found as by Export. Any thread.
  template <typename Fn>
  Result<Fn*> Function(std::string_view name) {
    static_assert(std::is_function_v<Fn>, "Fn is a function type, not a pointer");
    Result<void*> symbol = Export(name);
    if (!symbol.ok()) return symbol.error();
    return reinterpret_cast<Fn*>(*symbol);
  }

  // Function for a binding whose callers' guard reports exceptions: any
  // failure throws `Unavailable` constructed from the error's text.
  template <typename Fn, typename Unavailable>
  Fn* FunctionOrThrow(std::string_view name) {
    Result<Fn*> function = Function<Fn>(name);
    if (!function.ok()) throw Unavailable(function.error().Text());
    return *function;
  }

  const std::string& bare_name() const { return bare_name_; }

 private:
  const std::string bare_name_;
  const FailureLine failure_line_;
  const LoadErrorText load_error_text_;
  std::mutex mutex_;
  std::shared_ptr<Library> library_;                   // GUARDED_BY(mutex_)
  std::map<std::string, void*, std::less<>> exports_;  // GUARDED_BY(mutex_)
  bool reported_ = false;                              // GUARDED_BY(mutex_)
};

}  // namespace deskhost::host_services
