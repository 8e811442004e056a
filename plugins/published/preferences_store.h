#pragma once
// The preferences store: one JSON object in one file, every change written
// through a synced temporary file and a rename so a crash leaves the old or
// the new file, never half of one. Several hosts may share one profile: a
// change takes an inter-process lock, re-reads the file and alters only the
// keys it names, so no host drops another's keys.
//
// Thread safety: every member may be called from any thread. `mutex_`
// guards the values; a change holds it, then the file lock, across its
// read-change-write. Lock order: `mutex_` before the file lock.

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "flutter/plugin/codec_value.h"

namespace lumora::plugins::published {

class PreferencesStore {
 public:
  // The file's name inside the store folder, and the name a corrupt file is
  // moved to (a suffix is added when that name is taken).
  static constexpr const char* kFileName = "shared_preferences.json";
  static constexpr const char* kCorruptName = "shared_preferences.json.corrupt";
  // The inter-process lock beside the file; it stays, empty.
  static constexpr const char* kLockName = "shared_preferences.json.lock";

  explicit PreferencesStore(std::string folder);

  // Creates the folder and reads the file. A file that is not a JSON object
  // of supported values is moved aside and reported on the console; the store
  // then starts empty. Main thread, once, before any other call.
  [[nodiscard]] deskhost::Status Open();

  // Every value whose key starts with `prefix`, as a map of key to value.
  deskhost::plugin::CodecValue GetAll(const std::string& prefix);
  // Sets one value: bool, 64-bit integer, float64 (NaN and the infinities
  // included), text or list of text; anything else, and text that is not
  // UTF-8, is refused. The file holds the change when this returns; on
  // failure neither the file nor the values changed.
  [[nodiscard]] deskhost::Status Set(const std::string& key, deskhost::plugin::CodecValue value);
  // True when the key was there.
  [[nodiscard]] deskhost::Result<bool> Remove(const std::string& key);
  // Removes every key that starts with `prefix`.
  [[nodiscard]] deskhost::Status Clear(const std::string& prefix);

  const std::string& path() const { return path_; }

 private:
  // Locks the file, re-reads it, applies `change` to its values and writes
  // them back; the values become the file's on success. `change` returns
  // false when it changed nothing (then nothing is written).
  deskhost::Status apply(const std::function<bool(deskhost::plugin::CodecMap&)>& change);
  // The file's values (an unreadable file is moved aside and the values in
  // memory stand in). REQUIRES: mutex_ and the file lock.
  deskhost::Result<deskhost::plugin::CodecMap> readLocked();

  const std::string folder_;
  const std::string path_;
  const std::string lock_path_;
  std::mutex mutex_;
  deskhost::plugin::CodecMap values_;  // GUARDED_BY(mutex_)
};

}  // namespace lumora::plugins::published
