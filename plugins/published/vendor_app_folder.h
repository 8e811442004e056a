#pragma once
// Where the published plugins keep their files.

#include <string>

namespace lumora::plugins::published {

// <user data folder>/vendor/application. Any thread.
std::string VendorAppFolder(const std::string& vendor, const std::string& application);

}  // namespace lumora::plugins::published
