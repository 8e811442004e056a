// WebKitGTK web views, inside the GTK module (desktop_gtk.h). GTK allows its calls from one thread
// only, so every view's window lives on the process's GTK thread (gtk_thread.h), which the host's
// main loop never waits on. A caller's "event loop" is a wait on its own view's events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host_services/desktop_gtk.h"
#include "host_services/gtk_thread.h"
#include "host_services/web_view.h"

namespace deskhost::host_services {
namespace {

// Name of the script message handler behind the page's external.invoke.
constexpr const char* kInvokeHandler = "external";

// Gives every page an external.invoke(text) that reaches the native side.
constexpr const char* kInvokeBridgeScript =
    "(function(){var h=window.webkit.messageHandlers.external;"
    "var e={invoke:function(s){h.postMessage(String(s));}};"
    "try{Object.defineProperty(window,'external',{value:e,configurable:true,writable:true});}"
    "catch(x){window.external=e;}})();";

// The web context of every view, made on the GTK thread and kept for the
// process: the library's default context would be released by an exit
// handler on the main thread, which the library refuses. GTK thread only.
WebKitWebContext* SharedContext() {
  static WebKitWebContext* context = webkit_web_context_new();
  return context;
}

// Appends each "Name: value" line of `text` to `headers`.
void AddHeaderLines(const std::string& text, SoupMessageHeaders* headers) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      soup_message_headers_append(headers, line.substr(0, colon).c_str(), line.substr(v).c_str());
    }
    start = end + 1;
  }
}

class GtkWebView : public WebView, public std::enable_shared_from_this<GtkWebView> {
 public:
  explicit GtkWebView(WebViewSettings settings) : settings_(std::move(settings)) {}

  // Web view thread.
  void Open() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), settings_.resizable ? TRUE : FALSE);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkWebView*>(self)->OnDestroyed();
                     }),
                     this);

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content_, kInvokeHandler);
    g_signal_connect(
        content_, "script-message-received::external",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          gchar* text = jsc_value_to_string(value);
          static_cast<GtkWebView*>(self)->OnInvoke(text != nullptr ? text : "");
          g_free(text);
        }),
        this);
    WebKitUserScript* bridge =
        webkit_user_script_new(kInvokeBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, bridge);
    webkit_user_script_unref(bridge);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedContext(),
                                         "user-content-manager", content_, nullptr));
    if (settings_.debug) {
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    WebKitURIRequest* request = webkit_uri_request_new(settings_.url.c_str());
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
      AddHeaderLines(settings_.headers, headers);
    }
    webkit_web_view_load_request(view_, request);
    g_object_unref(request);
    gtk_widget_show_all(window_);
  }

  // Web view thread: closes the window if it is still open.
  void Close() {
    if (content_ != nullptr) {
      g_signal_handlers_disconnect_by_data(content_, this);
      webkit_user_content_manager_unregister_script_message_handler(content_, kInvokeHandler);
      g_object_unref(content_);
      content_ = nullptr;
    }
    if (window_ != nullptr) gtk_widget_destroy(window_);  // runs OnDestroyed
  }

  bool RunIteration() override {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t seen = events_;
    cv_.wait_for(lock, kWebViewIterationLimit, [&] { return ended_ || events_ != seen; });
    return !ended_;
  }

  void Dispatch(std::function<void(WebView&)> fn) override {
    std::weak_ptr<GtkWebView> weak = weak_from_this();
    gtk::Post([weak, fn = std::move(fn)] {
      std::shared_ptr<GtkWebView> self = weak.lock();
      if (self != nullptr && self->window_ != nullptr) fn(*self);
    });
  }

  void Eval(const std::string& script) override {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void Terminate() override { Signal(true); }

 private:
  void OnDestroyed() {
    window_ = nullptr;
    view_ = nullptr;
    Signal(true);
  }

  void OnInvoke(const std::string& text) {
    if (settings_.on_invoke) settings_.on_invoke(*this, text);
    Signal(false);
  }

  void Signal(bool end) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++events_;
      if (end) ended_ = true;
    }
    cv_.notify_all();
  }

  const WebViewSettings settings_;
  // Web view thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  std::mutex mutex_;  // guards the two below
  std::condition_variable cv_;
  uint64_t events_ = 0;
  bool ended_ = false;
};

// The owner's handle. The GtkWebView itself is shared so that queued work
// can hold it weakly; its last reference may drop on the web view thread.
class OwnedWebView : public WebView {
 public:
  explicit OwnedWebView(std::shared_ptr<GtkWebView> view) : view_(std::move(view)) {}
  // Closes the window on the web view thread and waits, so that no callback
  // of the owner's runs afterwards. A Dispatch still queued finds no window.
  ~OwnedWebView() override {
    gtk::Call<bool>([this] {
      view_->Close();
      return true;
    });
  }
  bool RunIteration() override { return view_->RunIteration(); }
  void Dispatch(std::function<void(WebView&)> fn) override { view_->Dispatch(std::move(fn)); }
  void Eval(const std::string& script) override { view_->Eval(script); }
  void Terminate() override { view_->Terminate(); }

 private:
  std::shared_ptr<GtkWebView> view_;
};

}  // namespace

namespace gtk {

Result<std::unique_ptr<WebView>> CreateWebView(WebViewSettings settings) {
  DESKHOST_TRY_WRAP(Start(), "web view");
  auto view = std::make_shared<GtkWebView>(std::move(settings));
  Call<bool>([&] {
    view->Open();
    return true;
  });
  return std::unique_ptr<WebView>(std::make_unique<OwnedWebView>(std::move(view)));
}

Status RunWebViewWindow(WebViewSettings settings) {
  DESKHOST_ASSIGN_OR_RETURN(std::unique_ptr<WebView> view, gtk::CreateWebView(std::move(settings)));
  while (view->RunIteration()) {
  }
  return Ok();
}

}  // namespace gtk
}  // namespace deskhost::host_services
