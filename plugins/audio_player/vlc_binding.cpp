/*
 * Records the outcome of loading without throwing: either library_ or load_error_ is set, which
 * Require relies on when it reads the error.
 */
#include "plugins/audio_player/vlc_binding.h"

namespace lumora::plugins::audio_player {

std::shared_ptr<const VlcBinding> VlcBinding::Load(const std::string& bare_name) {
  auto binding = std::make_shared<VlcBinding>();
  deskhost::Result<std::shared_ptr<deskhost::host_services::Library>> library =
      deskhost::host_services::Library::Load(bare_name);
  if (library.ok()) {
    binding->library_ = *library;
  } else {
    binding->load_error_ = library.error();
  }
  return binding;
}

}  // namespace lumora::plugins::audio_player
