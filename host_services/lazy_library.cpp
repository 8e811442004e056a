/*
 * Resolves exports on demand under one lock: a cached address returns at once, otherwise the
 * library is loaded if not yet held, then the symbol is looked up and stored. Failures are not
 * stored, so the next call tries afresh.
 */
#include "host_services/lazy_library.h"

#include "base/console.h"

namespace deskhost::host_services {

LazyLibrary::LazyLibrary(std::string bare_name, FailureLine failure_line,
                         LoadErrorText load_error_text)
    : bare_name_(std::move(bare_name)),
      failure_line_(std::move(failure_line)),
      load_error_text_(load_error_text) {}

Result<void*> LazyLibrary::Export(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = exports_.find(name); it != exports_.end()) return it->second;
  if (!library_) {
    auto loaded = Library::Load(bare_name_);
    if (!loaded.ok()) {
      const std::string text = loaded.error().Text();
      if (!reported_) {
        reported_ = true;
        PrintLine(failure_line_(text));
      }
      Error error = Error::FromPayload(std::make_shared<LibraryUnavailable>(text));
      // Wrapping leads the text with the bare name and keeps the LibraryUnavailable payload
      // reachable through As.
      return load_error_text_ == LoadErrorText::kNamed ? error.Wrap(bare_name_) : error;
    }
    library_ = *loaded;
  }
  auto symbol = library_->Symbol(std::string(name));
  if (!symbol.ok()) return symbol.error();
  exports_.emplace(std::string(name), *symbol);
  return *symbol;
}

}  // namespace deskhost::host_services
