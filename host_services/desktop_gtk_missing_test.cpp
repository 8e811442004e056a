// The GTK module absent (not beside the program, not on the library path):
// every web view and file chooser call fails with an error naming what is
// missing, every time, and nothing of GTK gets loaded.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_services/desktop_gtk.h"
#include "host_services/web_view.h"

namespace deskhost::host_services {
namespace {

TEST(DesktopGtkModuleMissing, EveryUseRepliesAnError) {
  struct Case {
    const char* name;
    std::function<std::string()> call;  // the error text, or "" on success
    const char* prefix;
  };
  WebViewSettings blank;
  blank.url = "about:blank";
  const auto text_of = [](const auto& result) {
    return result.ok() ? std::string() : result.error().Text();
  };
  const Case cases[] = {
      {"CreateWebView", [&] { return text_of(CreateWebView(blank)); },
       "web view: no web view component on this system (lumora_desktop_gtk.dll: "},
      {"RunWebViewWindow", [&] { return text_of(RunWebViewWindow(blank)); },
       "web view: no web view component on this system (lumora_desktop_gtk.dll: "},
      {"ChooseImage", [&] { return text_of(ChooseImageFile("t")); },
       "file chooser: no file chooser on this system (lumora_desktop_gtk.dll: "},
  };
  // Twice round: a failed load is tried again, and fails the same way.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string text = c.call();
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
      EXPECT_NE(text.find("liblumora_desktop_gtk.so"), std::string::npos) << text;
    }
  }
  EXPECT_FALSE(WebViewTakesGbk());
}

}  // namespace
}  // namespace deskhost::host_services
