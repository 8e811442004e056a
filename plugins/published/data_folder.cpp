/*
 * Builds a per-application path beneath the host's data folder by joining the parts with slashes.
 */
#include "plugins/published/data_folder.h"

#include "host_services/data_folder.h"

namespace lumora::plugins::published {

std::string VendorAppFolder(const std::string& vendor, const std::string& application) {
  return deskhost::host_services::DataFolder() + "/" + vendor + "/" + application;
}

}  // namespace lumora::plugins::published
