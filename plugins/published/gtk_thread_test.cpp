// The file chooser and the web view in one process, each order first (ctest
// runs every test in a process of its own, so each test's first user is the
// one that starts GTK): every job of either runs on the one GTK thread,
// never on a caller's thread. The GTK module's code is linked in directly
// here; the program reaches the same functions through the loaded module.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "host_services/desktop_gtk.h"
#include "host_services/gtk_thread.h"
#include "host_services/web_view.h"

namespace lumora::plugins::published {
namespace {

using namespace std::chrono_literals;
namespace gtk = deskhost::host_services::gtk;
namespace hs = deskhost::host_services;

class OneGtkThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "GTK tests need a display (Xvfb)";
    gtk::SetJobObserverForTesting([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      if (!g_main_context_is_owner(g_main_context_default())) ++not_owner_;
    });
  }
  void TearDown() override { gtk::SetJobObserverForTesting(nullptr); }

  // Shows the chooser from a handler-like thread of its own and cancels it
  // as a user would, from the GTK thread.
  void ChooseAndCancel() {
    auto chosen =
        std::async(std::launch::async, [] { return gtk::ChooseImage("Choose an image"); });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (chosen.wait_for(100ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(gtk::Start().ok());
      gtk::Post([] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data)) {
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
          }
        }
        g_list_free(windows);
      });
    }
    ASSERT_EQ(chosen.wait_for(0s), std::future_status::ready) << "the chooser never showed";
    auto result = chosen.get();
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_FALSE(result->has_value());
  }

  void OpenAndCloseWebView() {
    hs::WebViewSettings settings;
    settings.title = "one gtk thread";
    settings.url = "about:blank";
    settings.width = 320;
    settings.height = 240;
    auto view = gtk::CreateWebView(std::move(settings));
    ASSERT_TRUE(view.ok()) << view.error().Text();
    bool ran = false;
    std::promise<void> evaluated;
    (*view)->Dispatch([&](hs::WebView& v) {
      ran = gtk::OnGtkThread();
      v.Eval("1+1");
      evaluated.set_value();
    });
    ASSERT_EQ(evaluated.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ran);
    view->reset();  // closes the window on the GTK thread
  }

  // Every job ran on one thread, the owner of the default context, which
  // is neither this thread nor a caller's.
  void ExpectOneGtkThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(threads_.size(), 1u);
    EXPECT_EQ(threads_.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(not_owner_, 0);
    EXPECT_FALSE(gtk::OnGtkThread());
  }

  std::mutex mutex_;
  std::set<std::thread::id> threads_;
  int not_owner_ = 0;
};

TEST_F(OneGtkThread, ChooserFirstThenWebView) {
  ChooseAndCancel();
  OpenAndCloseWebView();
  ChooseAndCancel();
  ExpectOneGtkThread();
}

TEST_F(OneGtkThread, WebViewFirstThenChooser) {
  OpenAndCloseWebView();
  ChooseAndCancel();
  OpenAndCloseWebView();
  ExpectOneGtkThread();
}

}  // namespace
}  // namespace lumora::plugins::published
