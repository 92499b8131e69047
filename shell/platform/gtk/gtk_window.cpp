// GTK 3 + WebKitGTK 4.1 backend of platform::Window.
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "download_names.h"
#include "view_recovery.h"
#include "window.h"

namespace vorlen::platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree>;

// Holds one pending promise of the page until the shell answers it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

bool has_prefix(const char* text, const char* prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::string downloads_folder() {
  // XDG_DOWNLOAD_DIR from user-dirs.dirs; GLib gives null when it is not configured.
  if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::string(g_get_home_dir()) + "/Downloads";
}

// Answers a request with a stream that `handler` feeds through a socket, at once: the web view
// lets a scheme handler know that the page gave up only by cancelling the read of its answer
// (which closes the socket's reading end), so that answer has to exist from the start.
void answer_with_stream(WebKitURISchemeRequest* request, const StreamHandler& handler) {
  constexpr gsize kMaxBody = 8 * 1024 * 1024;
  StreamRequest in;
  in.method = webkit_uri_scheme_request_get_http_method(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (const size_t q = uri.find('?'); q != std::string::npos) in.query = uri.substr(q + 1, uri.find('#', q) - q - 1);
  soup_message_headers_foreach(
      webkit_uri_scheme_request_get_http_headers(request),
      [](const char* name, const char* value, gpointer out) {
        static_cast<decltype(in.headers)*>(out)->emplace_back(name, value);
      },
      &in.headers);
  GError* error = nullptr;
  if (GRef<GInputStream> body{webkit_uri_scheme_request_get_http_body(request)}) {
    char chunk[16384];
    gsize got = 0;
    while (g_input_stream_read_all(body.get(), chunk, sizeof chunk, &got, nullptr, &error) && got > 0 &&
           in.body.size() <= kMaxBody)
      in.body.append(chunk, got);
    if (!error && in.body.size() > kMaxBody) error = g_error_new(G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "request too large");
  }
  int ends[2];
  if (!error && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    error = g_error_new(G_IO_ERROR, g_io_error_from_errno(errno), "socketpair: %s", g_strerror(errno));
  if (error) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  g_unix_set_fd_nonblocking(ends[0], TRUE, nullptr);
  GRef<GInputStream> stream(g_unix_input_stream_new(ends[0], TRUE));
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), -1));
  webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  handler(std::move(in), ends[1]);
}

class GtkWebKitWindow final : public Window {
 public:
  explicit GtkWebKitWindow(const WindowSettings& settings);
  ~GtkWebKitWindow() override;

  void serve_documents(DocumentProvider provider) override { provider_ = std::move(provider); }
  void serve_stream(const std::string& path, StreamHandler handler) override {
    stream_path_ = path;
    stream_handler_ = std::move(handler);
  }
  void on_message(MessageHandler handler) override { handler_ = std::move(handler); }
  std::string message_transport() const override {
    return "((handler) => (text) => handler.postMessage(text))(window.webkit.messageHandlers.vorlen)";
  }
  void inject_script(const std::string& source) override;
  void load(const std::string& path) override;
  void show_error_page(const ErrorPage& page) override;
  void set_title(const std::string& title) override;
  void set_theme(Theme theme) override;
  void post(std::function<void()> task) override;
  int run() override;
  void close() override;

 private:
  bool is_app_uri(const char* uri) const { return has_prefix(uri, origin_prefix_.c_str()); }
  std::string app_uri(const std::string& path) const {
    return origin_prefix_ + (path.empty() || path[0] != '/' ? path : path.substr(1));
  }
  void recover_from_web_process_death(ViewDeath why);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_download_failed(WebKitDownload*, GError* error, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  WindowSettings settings_;
  std::string origin_prefix_;  // "scheme://host/"
  DocumentProvider provider_;
  std::string stream_path_;
  StreamHandler stream_handler_;
  MessageHandler handler_;
  GRef<WebKitWebContext> context_;
  GRef<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;  // owned by GTK; destroyed when closed
  WebKitWebView* view_ = nullptr;
  std::string page_path_ = "/index.html";  // what load() last showed; reloaded after a crash
  ViewRecovery recovery_;
};

GtkWebKitWindow::GtkWebKitWindow(const WindowSettings& settings)
    : settings_(settings), origin_prefix_(settings.scheme + "://" + settings.host + "/") {
  // The page's storage (localStorage belongs to the app origin) lives in the app's data folder.
  const std::string data = settings.data_dir + "/webkit";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/" +
                            std::filesystem::path(settings.data_dir).filename().string();
  GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));

  webkit_web_context_register_uri_scheme(context_.get(), settings.scheme.c_str(), on_scheme_request,
                                         this, nullptr);
  // Secure: a secure context (crypto, clipboard); CORS-enabled: ES modules and fetch work.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, settings.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings.scheme.c_str());
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);

  // Test builds: WebKitWebDriver (Debian's webkit2gtk-driver) drives this window. It starts the
  // executable with WEBKIT_INSPECTOR_SERVER=host:port set (capabilities
  // {"webkitgtk:browserOptions": {"binary": "/path/to/vorlen", "args": []}}), or connects with
  // `WebKitWebDriver --target=host:port` to a vorlen started with that variable by the test.
  const bool driven = settings.automation && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (settings.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "vorlen",
                                                                          nullptr);
  g_signal_connect(content_.get(), "script-message-with-reply-received::vorlen",
                   G_CALLBACK(on_message_with_reply), this);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, settings.developer_tools);
  webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  // The window never goes back: a page it leaves (for the damaged-file page, or a reload after the
  // page's process died) is not kept alive, with its whole glossary, beside the next one.
  webkit_settings_set_enable_page_cache(web_settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content_.get(), "settings",
                                       web_settings, "is-controlled-by-automation", driven, nullptr));
  g_object_unref(web_settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWebKitWindow*>(self)->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
}

GtkWebKitWindow::~GtkWebKitWindow() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
}

void GtkWebKitWindow::inject_script(const std::string& source) {
  const std::string allow = origin_prefix_ + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow_list, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
}

void GtkWebKitWindow::load(const std::string& path) {
  page_path_ = path;
  webkit_web_view_load_uri(view_, app_uri(path).c_str());
}

void GtkWebKitWindow::show_error_page(const ErrorPage& page) {
  // No base address: the page belongs to no origin, so it reaches neither the bridge nor storage.
  webkit_web_view_load_html(view_, render_error_page(page).c_str(), nullptr);
}

void GtkWebKitWindow::set_title(const std::string& title) {
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void GtkWebKitWindow::set_theme(Theme theme) {
  // The frame's light/dark look is the application's GTK dark-theme preference.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == Theme::dark ? TRUE : FALSE, nullptr);
}

void GtkWebKitWindow::post(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int GtkWebKitWindow::run() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_main();
  return 0;
}

void GtkWebKitWindow::close() {
  post([this] {
    if (window_) gtk_widget_destroy(window_);
  });
}

void GtkWebKitWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebKitWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (self->stream_handler_ && self->is_app_uri(uri) &&
      self->stream_path_ == webkit_uri_scheme_request_get_path(request)) {
    // Only the app's own page may have the shell make requests for it.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* origin = soup_message_headers_get_one(webkit_uri_scheme_request_get_http_headers(request), "Origin");
    const std::string app_origin = self->origin_prefix_.substr(0, self->origin_prefix_.size() - 1);
    if (!view || !self->is_app_uri(webkit_web_view_get_uri(view)) || (origin && app_origin != origin)) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused: not the app's page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    answer_with_stream(request, self->stream_handler_);
    return;
  }
  std::optional<Document> doc;
  if (self->is_app_uri(uri) && self->provider_) doc = self->provider_(webkit_uri_scheme_request_get_path(request));
  if (!doc) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = doc->body.size();
  auto* body = new std::string(std::move(doc->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), doc->content_type.c_str());
  // Also as a header, so the page's fetch() sees the type it would see from a web server.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", doc->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkWebKitWindow::on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkWebKitWindow*>(data);
  // Only the app's own page in the top frame may use the commands.
  if (!self->is_app_uri(webkit_web_view_get_uri(self->view_))) {
    webkit_script_message_reply_return_error_message(reply, "refused: not the app origin");
    return TRUE;
  }
  if (!jsc_value_is_string(value) || !self->handler_) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return TRUE;
  }
  GString text(jsc_value_to_string(value));
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  self->handler_(text.get(), [pending](std::string answer) {
    // By length, not up to the first NUL: a framed answer carries text cells as they are.
    // Handing the bytes over also spares a copy of what may be tens of megabytes.
    const gsize size = answer.size();
    auto* heap = new std::string(std::move(answer));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), size,
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GRef<JSCValue> result(jsc_value_new_string_from_bytes(pending->context, bytes));
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(pending->reply, result.get());
  });
  return TRUE;
}

gboolean GtkWebKitWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebKitWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default (display, or download what it cannot show)
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool in_place = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;

  // The view never leaves the app origin. Frames of the page's own making (about:blank,
  // srcdoc, the origin's blob: URLs, which also carry generated downloads) stay with it.
  const std::string own_blob = "blob:" + self->origin_prefix_.substr(0, self->origin_prefix_.size() - 1);
  if (in_place && (self->is_app_uri(uri) || g_strcmp0(uri, "about:blank") == 0 ||
                   g_strcmp0(uri, "about:srcdoc") == 0 || has_prefix(uri, own_blob.c_str()))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);

  // Links and new windows to the web or to mail go to the desktop's default handler, but only
  // for something the user did (a click, a new-window request), never for a frame's own load.
  const bool web_or_mail = has_prefix(uri, "https:") || has_prefix(uri, "http:") || has_prefix(uri, "mailto:");
  const bool by_user = !in_place ||
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                       webkit_navigation_action_is_user_gesture(action);
  if (web_or_mail && by_user && self->window_) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(self->window_), uri, GDK_CURRENT_TIME, &error)) {
      std::cerr << "[vorlen] cannot open " << uri << ": " << error->message << std::endl;
      g_error_free(error);
    }
  }
  return TRUE;
}

void GtkWebKitWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

gboolean GtkWebKitWindow::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  // Saved straight into the Downloads folder, under a name that takes nothing away.
  const std::string dir = downloads_folder();
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::string path = unique_download_path(
      dir, safe_download_name(suggested ? suggested : ""),
      [](const std::string& p) { return g_file_test(p.c_str(), G_FILE_TEST_EXISTS) != FALSE; });
  GString uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void GtkWebKitWindow::on_download_failed(WebKitDownload*, GError* error, gpointer) {
  std::cerr << "[vorlen] download failed: " << (error ? error->message : "unknown") << std::endl;
}

void GtkWebKitWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer data) {
  auto* self = static_cast<GtkWebKitWindow*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->settings_.app_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->settings_.app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkWebKitWindow::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The one window is the browsing context WebDriver drives; it was created for automation.
  auto* self = static_cast<GtkWebKitWindow*>(data);
  return webkit_web_view_is_controlled_by_automation(self->view_) ? self->view_ : nullptr;
}

void GtkWebKitWindow::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebKitWindow*>(data);
  if (self->window_) gtk_widget_destroy(self->window_);
}

void GtkWebKitWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                gpointer data) {
  ViewDeath why = ViewDeath::ended;
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) why = ViewDeath::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = ViewDeath::out_of_memory;
  static_cast<GtkWebKitWindow*>(data)->recover_from_web_process_death(why);
}

// Without this the window keeps the dead page's last picture and ignores every click.
void GtkWebKitWindow::recover_from_web_process_death(ViewDeath why) {
  switch (recovery_.on_death(ViewRecovery::Clock::now())) {
    case ViewRecovery::Action::reload: {
      std::cerr << "[vorlen] the page's process ended (" << restart_code(why) << "); reloading" << std::endl;
      // The page reads the reason from its address and tells the user.
      const char* separator = page_path_.find('?') == std::string::npos ? "?" : "&";
      const std::string uri = app_uri(page_path_) + separator + "restarted=" + restart_code(why);
      webkit_web_view_load_uri(view_, uri.c_str());
      break;
    }
    case ViewRecovery::Action::show_error_page: {
      std::cerr << "[vorlen] the page's process ended again (" << restart_code(why) << "); showing the error page"
                << std::endl;
      show_error_page(view_error_page(why, app_uri(page_path_)));
      break;
    }
    case ViewRecovery::Action::none:
      std::cerr << "[vorlen] the error page's process ended too (" << restart_code(why) << ")" << std::endl;
      break;
  }
}

void GtkWebKitWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebKitWindow*>(data);
  if (!self->is_app_uri(webkit_web_view_get_uri(view))) return;
  if (event == WEBKIT_LOAD_STARTED) self->recovery_.on_app_load_started();
  if (event == WEBKIT_LOAD_FINISHED) self->recovery_.on_app_loaded(ViewRecovery::Clock::now());
}

}  // namespace

void initialise() {
  // No command-line options: GTK gets no argv to parse.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
}

std::unique_ptr<Window> create_window(const WindowSettings& settings) {
  return std::make_unique<GtkWebKitWindow>(settings);
}

}  // namespace vorlen::platform
