/*
 * Checks the parser against a table of well-formed and broken release strings, and the platform's
 * reader against the running system.
 */
#include "host_services/system_version.h"

#include <gtest/gtest.h>

#include <string>

namespace deskhost::host_services {
namespace {

struct ReleaseCase {
  std::string release;
  bool ok;
  int major, minor, build;
};

TEST(SystemVersion, ParsesTheLeadingThreeNumbers) {
  const ReleaseCase cases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0}, {"5.15.153.1-microsoft-standard-WSL2", true, 5, 15, 153},
      {"4.19.0", true, 4, 19, 0},        {"6.1", false, 0, 0, 0},
      {"6.x.0", false, 0, 0, 0},         {"", false, 0, 0, 0},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.release);
    Result<SystemVersion> v = ParseReleaseNumbers(c.release);
    // Stops the test on a mismatch, before a failed result could be read as a version.
    ASSERT_EQ(v.ok(), c.ok);
    // An error carries no numbers, so the zeros in those rows are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->build, c.build);
  }
}

TEST(SystemVersion, ReadsThisMachinesKernel) {
  Result<SystemVersion> v = ReadSystemVersion();
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_GT(v->major, 0);
}

}  // namespace
}  // namespace deskhost::host_services
