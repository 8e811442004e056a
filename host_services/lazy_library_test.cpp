#include "host_services/lazy_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/console_capture.h"

namespace deskhost::host_services {
namespace {

using ::testing::HasSubstr;

std::string FailureLine(const std::string& load_error) {
  return "probe is unavailable: " + load_error;
}

// Each case looks up one export twice on a fresh LazyLibrary; the probe
// library in the test's folder answers 42.
TEST(LazyLibrary, LooksUpExportsOnceAndReportsALoadFailureOnce) {
  struct Case {
    const char* label;
    const char* library;
    const char* export_name;
    bool want_found;
    bool want_unavailable;  // the library itself could not be loaded
    size_t want_lines;
  };
  const Case cases[] = {
      {"found export", "hostsvc_probe.dll", "hostsvc_probe_value", true, false, 0},
      {"missing export", "hostsvc_probe.dll", "hostsvc_no_such_export", false, false, 0},
      {"missing library", "hostsvc_absent.dll", "hostsvc_probe_value", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    deskhost::testing::ConsoleCapture console;
    LazyLibrary library(c.library, FailureLine);
    auto first = library.Export(c.export_name);
    auto second = library.Export(c.export_name);
    ASSERT_EQ(first.ok(), c.want_found);
    ASSERT_EQ(second.ok(), c.want_found);
    if (c.want_found) {
      EXPECT_EQ(*first, *second);
      EXPECT_EQ(reinterpret_cast<int (*)()>(*first)(), 42);
    } else {
      EXPECT_EQ(first.error().As<LibraryUnavailable>() != nullptr, c.want_unavailable);
      EXPECT_EQ(second.error().Text(), first.error().Text());
    }
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), c.want_lines);
    if (c.want_unavailable) {
      EXPECT_EQ(lines[0], FailureLine(first.error().Text()));
      EXPECT_THAT(lines[0], HasSubstr("hostsvc_absent"));
    }
  }
}

// A missing export leaves the loaded library usable for the others.
TEST(LazyLibrary, AMissingExportDoesNotSpoilTheLibrary) {
  LazyLibrary library("hostsvc_probe.dll", FailureLine);
  ASSERT_FALSE(library.Export("hostsvc_no_such_export").ok());
  auto value = library.Export("hostsvc_probe_value");
  ASSERT_TRUE(value.ok()) << value.error().Text();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*value)(), 42);
}

// Threads racing on the first look-up all see the same address.
TEST(LazyLibrary, ConcurrentFirstLookUpsAgree) {
  constexpr int kThreads = 8;
  LazyLibrary library("hostsvc_probe.dll", FailureLine);
  std::vector<void*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto p = library.Export("hostsvc_probe_value");
      if (p.ok()) seen[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (void* p : seen) EXPECT_EQ(p, seen[0]);
}

class ProbeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The typed forms: the export as its declared function type, or the
// binding's exception carrying the same text Export's error has; a named
// load error leads with the bare name while the printed line does not.
TEST(LazyLibrary, FunctionsComeTypedAndFailuresAsTheBindingsException) {
  using ProbeFn = int();
  using Text = LazyLibrary::LoadErrorText;
  struct Case {
    const char* label;
    const char* library;
    const char* export_name;
    Text load_error_text;
    bool want_found;
    bool want_unavailable;  // the library itself could not be loaded
  };
  const Case cases[] = {
      {"found", "hostsvc_probe.dll", "hostsvc_probe_value", Text::kNamed, true, false},
      {"missing export, named", "hostsvc_probe.dll", "hostsvc_no_such_export", Text::kNamed, false,
       false},
      {"missing library", "hostsvc_absent.dll", "hostsvc_probe_value", Text::kLoaderText, false,
       true},
      {"missing library, named", "hostsvc_absent.dll", "hostsvc_probe_value", Text::kNamed, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    deskhost::testing::ConsoleCapture console;
    LazyLibrary library(c.library, FailureLine, c.load_error_text);
    Result<ProbeFn*> typed = library.Function<ProbeFn>(c.export_name);
    ASSERT_EQ(typed.ok(), c.want_found);
    if (c.want_found) {
      EXPECT_EQ((*typed)(), 42);
      EXPECT_EQ((library.FunctionOrThrow<ProbeFn, ProbeUnavailable>(c.export_name)()), 42);
      EXPECT_TRUE(console.lines().empty());
      continue;
    }
    const std::string text = typed.error().Text();
    try {
      library.FunctionOrThrow<ProbeFn, ProbeUnavailable>(c.export_name);
      ADD_FAILURE() << "nothing thrown";
    } catch (const ProbeUnavailable& e) {
      EXPECT_EQ(e.what(), text);
    }
    const LibraryUnavailable* unavailable = typed.error().As<LibraryUnavailable>();
    ASSERT_EQ(unavailable != nullptr, c.want_unavailable);
    if (!c.want_unavailable) continue;
    const bool named = c.load_error_text == Text::kNamed;
    EXPECT_EQ(text,
              named ? std::string(c.library) + ": " + unavailable->Text() : unavailable->Text());
    // Printed once, with the loader's text alone.
    EXPECT_EQ(console.lines(), std::vector<std::string>{FailureLine(unavailable->Text())});
  }
}

}  // namespace
}  // namespace deskhost::host_services
