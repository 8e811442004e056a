// A web page in a window of its own, behind a small interface that each
// platform's web view implements (web_view_gtk.cpp on Linux; on Windows
// web_view_unavailable.cpp, whose views fail to start with an error).
//
// Threads: a view's window and page live on the platform's web view thread
// (on Linux the process's one GTK thread, gtk_thread.h).
// Whoever creates a WebView owns it and may call RunIteration, Dispatch and
// Terminate from any one thread but the web view thread; the destructor
// closes the window and waits until it is gone, so no callback runs after it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace deskhost::host_services {

class WebView;

struct WebViewSettings {
  // Window title as the platform's view takes it. WebKitGTK takes UTF-8, so
  // callers on this platform pass UTF-8 here (a GBK-taking view would get
  // GBK from Utf8ToGbk).
  std::string title;
  std::string url;  // loaded as given
  int width = 0;
  int height = 0;
  bool resizable = true;
  // Extra request headers for the first page request, "Name: value" lines
  // separated by "\n" or "\r\n"; lines without a colon are ignored.
  std::string headers;
  bool debug = false;  // page inspector available
  // The page called external.invoke(text). Runs on the web view thread; may
  // call Eval and Terminate on `view`, must not destroy it.
  std::function<void(WebView& view, const std::string& text)> on_invoke;
};

// Upper bound of one RunIteration when nothing happens on the view, so a
// caller's own per-iteration work still runs on a quiet page.
inline constexpr std::chrono::milliseconds kWebViewIterationLimit{100};

class WebView {
 public:
  virtual ~WebView() = default;

  // One blocking iteration: waits until something happened on the view or
  // kWebViewIterationLimit passed. False once the window has ended (closed by
  // the user or Terminate).
  virtual bool RunIteration() = 0;
  // Queues `fn` to run on the web view thread while the window exists.
  virtual void Dispatch(std::function<void(WebView&)> fn) = 0;
  // Evaluates `script` in the page, not waiting for its result. Web view
  // thread only (inside Dispatch or on_invoke).
  virtual void Eval(const std::string& script) = 0;
  // Ends the event loop: RunIteration returns false from now on. Any thread.
  virtual void Terminate() = 0;
};

// Whether this platform's view takes its title and header text in GBK
// (WebKitGTK takes UTF-8). Any thread.
bool WebViewTakesGbk();

// Opens the window and starts loading the page. Any thread but the web view
// thread. An error when the platform's view cannot start (no display, or no
// web view component at all).
Result<std::unique_ptr<WebView>> CreateWebView(WebViewSettings settings);

// Opens a window and blocks until it has been closed. Same threads as
// CreateWebView.
Status RunWebViewWindow(WebViewSettings settings);

}  // namespace deskhost::host_services
