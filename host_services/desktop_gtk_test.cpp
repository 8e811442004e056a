// The GTK module found (on the library path): nothing of GTK or WebKit is
// in the process until the first use loads the module, which then brings
// them; views still start through it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host_services/desktop_gtk.h"
#include "host_services/web_view.h"
#include "testing/scoped_env.h"

namespace deskhost::host_services {
namespace {

bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(library) != std::string::npos;
}

TEST(DesktopGtkModule, GtkIsMappedOnlyOnceTheModuleLoads) {
  for (const char* library : {"liblumora_desktop_gtk.so", "libgtk-3.so", "libwebkit2gtk-4.1.so"}) {
    EXPECT_FALSE(Mapped(library)) << library << " mapped before any use";
  }
  Result<const DesktopGtk*> module = LoadDesktopGtk();
  ASSERT_TRUE(module.ok()) << module.error().Text();
  EXPECT_EQ((*module)->abi, kDesktopGtkAbi);
  for (const char* library : {"liblumora_desktop_gtk.so", "libgtk-3.so", "libwebkit2gtk-4.1.so"}) {
    EXPECT_TRUE(Mapped(library)) << library;
  }
  // Loaded once: the second call answers the same table.
  Result<const DesktopGtk*> again = LoadDesktopGtk();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *module);
}

// Through the module, a view that cannot start reports GTK's own reason.
TEST(DesktopGtkModule, ViewWithoutDisplayReportsTheDisplay) {
  lumora::testing::ScopedEnv env;
  env.Set("DISPLAY", nullptr);
  env.Set("WAYLAND_DISPLAY", nullptr);
  WebViewSettings settings;
  settings.url = "about:blank";
  Result<std::unique_ptr<WebView>> view = CreateWebView(settings);
  ASSERT_FALSE(view.ok());
  EXPECT_NE(view.error().Text().find("display"), std::string::npos) << view.error().Text();
}

}  // namespace
}  // namespace deskhost::host_services
