#include "plugins/veskcloud/chatbridge_binding.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/console.h"
#include "host_services/library_loader.h"

namespace lumora::plugins::veskcloud {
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

void* ChatBridgeExport(const char* name) {
  Binding& b = binding();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (auto it = b.exports.find(name); it != b.exports.end()) return it->second;
  if (!b.library) {
    auto loaded = deskhost::host_services::Library::Load(kChatBridgeLibrary);
    if (!loaded.ok()) {
      const std::string text = loaded.error().Text();
      if (!b.reported) {
        b.reported = true;
        deskhost::PrintLine(std::string("deskhost: chat is unavailable: ") + kChatBridgeLibrary +
                            " was not found: " + text);
      }
      throw ChatBridgeUnavailable(std::string(kChatBridgeLibrary) + ": " + text);
    }
    b.library = *loaded;
  }
  auto symbol = b.library->Symbol(name);
  if (!symbol.ok()) throw ChatBridgeUnavailable(symbol.error().Text());
  b.exports.emplace(name, *symbol);
  return *symbol;
}

}  // namespace lumora::plugins::veskcloud
