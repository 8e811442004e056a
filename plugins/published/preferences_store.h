#pragma once
// The preferences store: one JSON object in one file, every change written
// through a temporary file and a rename so a crash leaves the old or the new
// file, never half of one.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the values and the file, held across the write of a change.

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

  explicit PreferencesStore(std::string folder);

  // Creates the folder and reads the file. A file that is not a JSON object
  // of supported values is moved aside and reported on the console; the store
  // then starts empty. Main thread, once, before any other call.
  [[nodiscard]] deskhost::Status Open();

  // Every value whose key starts with `prefix`, as a map of key to value.
  deskhost::plugin::CodecValue GetAll(const std::string& prefix);
  // Sets one value: bool, 64-bit integer, float64, text or list of text;
  // anything else is refused. The file holds the change when this returns.
  [[nodiscard]] deskhost::Status Set(const std::string& key, deskhost::plugin::CodecValue value);
  // True when the key was there.
  [[nodiscard]] deskhost::Result<bool> Remove(const std::string& key);
  // Removes every key that starts with `prefix`.
  [[nodiscard]] deskhost::Status Clear(const std::string& prefix);

  const std::string& path() const { return path_; }

 private:
  deskhost::Status writeLocked();  // REQUIRES: mutex_

  const std::string folder_;
  const std::string path_;
  std::mutex mutex_;
  deskhost::plugin::CodecMap values_;  // GUARDED_BY(mutex_)
};

}  // namespace lumora::plugins::published
