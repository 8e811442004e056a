#include "plugins/agora/voicebridge_binding.h"

#include <map>
#include <memory>
#include <mutex>

// Base services (moving to lumora_base).
#include "base/console.h"
#include "base/error.h"

#include "host_services/library_loader.h"

namespace lumora::plugins::agora {
namespace {

struct Binding {
  std::mutex mutex;
  std::shared_ptr<deskhost::host_services::Library> library;  // GUARDED_BY(mutex)
  std::map<std::string, void*, std::less<>> exports;          // GUARDED_BY(mutex)
  bool reported = false;                                      // GUARDED_BY(mutex)
};

Binding& binding() {
  static Binding* b = new Binding();  // lives for the process, like the library
  return *b;
}

}  // namespace

void* VoiceBridgeExport(const char* name) {
  Binding& b = binding();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (auto it = b.exports.find(name); it != b.exports.end()) return it->second;
  if (!b.library) {
    auto loaded = deskhost::host_services::Library::Load(kVoiceBridgeLibrary);
    if (!loaded.ok()) {
      const std::string text = loaded.error().Text();
      if (!b.reported) {
        b.reported = true;
        deskhost::PrintLine(std::string("deskhost: voice rooms are unavailable: ") + text);
      }
      throw VoiceBridgeUnavailable(text);
    }
    b.library = *loaded;
  }
  auto symbol = b.library->Symbol(name);
  if (!symbol.ok()) throw VoiceBridgeUnavailable(symbol.error().Text());
  b.exports.emplace(name, *symbol);
  return *symbol;
}

}  // namespace lumora::plugins::agora
