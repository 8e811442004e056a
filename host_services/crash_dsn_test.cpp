/*
 * Checks that a DSN is split and rebuilt into the right endpoint, that malformed ones fail without
 * revealing the key, and in which order DataFolder picks its environment variables. The folder
 * tests differ by platform.
 */
#include "host_services/crash_dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_services/data_folder.h"
#include "testing/scoped_env.h"

namespace deskhost::host_services {
namespace {

// Mixes upper and lower case: both are valid digits, and the key must come back with its case
// unchanged.
constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";

TEST(CrashDsn, ParsesIntoTheEndpoint) {
  struct Case {
    std::string dsn;
    std::string endpoint;
  };
  // The cases cover a plain host, a host with a port, and a path prefix with a trailing slash,
  // which must not show up in the endpoint.
  const Case cases[] = {
      {std::string("https://") + kKey + "@crash.example.net/42",
       "https://crash.example.net/api/42/store/"},
      {std::string("http://") + kKey + "@127.0.0.1:8081/7", "http://127.0.0.1:8081/api/7/store/"},
      {std::string("https://") + kKey + "@h.example/prefix/9/",
       "https://h.example/prefix/api/9/store/"},
  };
  for (const Case& c : cases) {
    auto d = ParseCrashDsn(c.dsn);
    ASSERT_TRUE(d.ok()) << c.dsn << ": " << d.error().Text();
    EXPECT_EQ(d->EndpointUrl(), c.endpoint);
    EXPECT_EQ(d->key, kKey);
  }
}

TEST(CrashDsn, RejectsMalformedWithoutEchoingTheKey) {
  const std::string k(kKey);
  const std::string bad[] = {
      "",
      "crash.example.net/42",
      "ftp://" + k + "@h/42",
      "https://h/42",
      "https://abc@h/42",                       // short key
      "https://" + k.substr(0, 31) + "g@h/42",  // not hex
      "https://" + k + "@h",                    // no project
      "https://" + k + "@h/project",            // not numeric
      "https://" + k + "@/42",                  // no host
  };
  for (const std::string& dsn : bad) {
    auto d = ParseCrashDsn(dsn);
    ASSERT_FALSE(d.ok()) << dsn;
    EXPECT_THAT(d.error().Text(), ::testing::StartsWith("invalid DSN: "));
    // Looks for the first 16 digits only, because the key with 31 good digits and a "g" would slip
    // past a search for the full key.
    EXPECT_THAT(d.error().Text(), ::testing::Not(::testing::HasSubstr(k.substr(0, 16))));
  }
}

using lumora::testing::ScopedEnv;

#if defined(_WIN32)
TEST(DataFolder, AppDataFirstThenTheShellsRoamingFolder) {
  ScopedEnv env;
  env.Set("APPDATA", "C:\\appdata");
  EXPECT_EQ(DataFolder(), "C:\\appdata");
  env.Set("APPDATA", nullptr);
  // With APPDATA unset the folder must come from somewhere else; its value depends on the machine,
  // so only non-empty and different are checked.
  const std::string roaming = DataFolder();
  EXPECT_FALSE(roaming.empty());
  EXPECT_NE(roaming, "C:\\appdata");
}
#else
TEST(DataFolder, FirstNonEmptyOfTheListedVariables) {
  ScopedEnv env;
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* tmpdir;
    std::string want;
  };
  // Each row takes away one more source. Empty and unset count alike, HOME gets "/.local/share"
  // appended, and "/tmp" is the last resort.
  const Case cases[] = {
      {"/a", "/x", "/h", "/t", "/a"},
      {"", "/x", "/h", "/t", "/x"},
      {nullptr, "", "/h", "/t", "/h/.local/share"},
      {nullptr, nullptr, "", "/t", "/t"},
      {nullptr, nullptr, nullptr, "", "/tmp"},
  };
  // All four variables are set in every row, so neither the real environment nor the previous row
  // shows through.
  for (const Case& c : cases) {
    env.Set("APPDATA", c.appdata);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(DataFolder(), c.want);
  }
}
#endif

}  // namespace
}  // namespace deskhost::host_services
