#include "plugins/published/vendor_app_folder.h"

#include <filesystem>

#include "host_services/data_folder.h"

namespace lumora::plugins::published {

std::string VendorAppFolder(const std::string& vendor, const std::string& application) {
  // Joined with the system's own separator, as its other paths are written.
  return (std::filesystem::path(deskhost::host_services::DataFolder()) / vendor / application)
      .string();
}

}  // namespace lumora::plugins::published
