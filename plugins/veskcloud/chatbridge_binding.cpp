#include "plugins/veskcloud/chatbridge_binding.h"

#include "host_services/lazy_library.h"

namespace lumora::plugins::veskcloud {
namespace {

deskhost::host_services::LazyLibrary& library() {
  // Lives for the process, like the library it loads.
  static auto* lib =
      new deskhost::host_services::LazyLibrary(kChatBridgeLibrary, [](const std::string& text) {
        return std::string("deskhost: chat is unavailable: ") + kChatBridgeLibrary +
               " was not found: " + text;
      });
  return *lib;
}

}  // namespace

void* ChatBridgeExport(const char* name) {
  auto symbol = library().Export(name);
  if (symbol.ok()) return *symbol;
  const deskhost::Error& error = symbol.error();
  if (error.As<deskhost::host_services::LibraryUnavailable>() != nullptr) {
    throw ChatBridgeUnavailable(std::string(kChatBridgeLibrary) + ": " + error.Text());
  }
  throw ChatBridgeUnavailable(error.Text());
}

}  // namespace lumora::plugins::veskcloud
