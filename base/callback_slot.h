// One C function pointer that a library's caller registers (a `Set*`
// export) and the library's own threads call when an event comes.
//
// Threads: Set, Clear, Get and Call from any thread, several at once. The
// slot is a single atomic pointer and takes no lock, so a callback is never
// called with a lock of the slot held and may itself set the slot. A call
// that read the old pointer just before Set or Clear may still run after
// either returns: a caller that frees what the old function reaches must
// first stop the events (as the bridges' teardowns do).
// Ownership: the slot holds a plain function pointer and owns nothing.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

namespace deskhost {

template <typename Fn>
class CallbackSlot {
  static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>,
                "a slot holds a plain function pointer");

 public:
  constexpr CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  // Replaces the function; nullptr empties the slot.
  void Set(Fn fn) { fn_.store(fn); }
  void Clear() { fn_.store(nullptr); }

  // The function held now, or nullptr. For a caller that must know before
  // it builds the arguments (a costly text nobody would read).
  Fn Get() const { return fn_.load(); }

  // Calls the function held now with `args`; false when the slot is empty.
  template <typename... Args>
  bool Call(Args&&... args) const {
    Fn fn = fn_.load();
    if (fn == nullptr) return false;
    fn(std::forward<Args>(args)...);
    return true;
  }

 private:
  std::atomic<Fn> fn_{nullptr};
};

}  // namespace deskhost
