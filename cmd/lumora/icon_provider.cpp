/*
 * Loads the window icon from a path built on the running executable's location and passes each
 * failure back as an error, never as an empty list.
 */
#include "cmd/lumora/icon_provider.h"

#include <filesystem>

#include "base/executable_path.h"
#include "flutter/png_image.h"

namespace lumora {

deskhost::Result<std::vector<deskhost::Image>> iconProvider() {
  auto exe = deskhost::internal::ExecutablePath();
  if (!exe.ok()) return exe.error().Wrap("failed to resolve executable path");
  // A start through a symbolic link would otherwise look for the assets folder beside the link.
  auto resolved = deskhost::internal::EvalSymlinks(*exe);
  if (!resolved.ok()) return resolved.error().Wrap("failed to eval symlinks for executable path");
  const auto dir = std::filesystem::path(*resolved).parent_path();
  auto image = deskhost::LoadPngFile((dir / "assets" / "icon.png").string(), "assets/icon.png");
  if (!image.ok()) return image.error();
  return std::vector<deskhost::Image>{std::move(image).value()};
}

}  // namespace lumora
