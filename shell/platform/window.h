#pragma once
// The one interface a platform backend implements: a native window hosting a web view that
// serves the app's documents from a fixed origin and carries the bridge's messages.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error_page.h"

namespace vorlen::platform {

enum class Theme { light, dark };

struct Document {
  std::string content_type;
  std::string body;
};

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  std::string scheme, host;           // the app origin, scheme://host
  std::string data_dir;               // the web view keeps its storage below this folder
  std::string app_name, app_version;
  bool developer_tools = false;       // web inspector
  bool automation = false;            // WebDriver may drive this window (test builds)
};

using DocumentProvider = std::function<std::optional<Document>(const std::string& path)>;

// A request of the page to one path of the app origin that is answered with a byte stream.
struct StreamRequest {
  std::string method;
  std::string query;  // the URI's query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Takes over `out`, the write end of a stream socket: what is written reaches the page as the
// response body as it arrives, closing it ends the body, and the page giving up closes the
// reading end.
using StreamHandler = std::function<void(StreamRequest request, int out)>;
// Answers one page message; call exactly once, on the main thread.
using Reply = std::function<void(std::string answer)>;
// Receives a message of the page's bridge script; only called for the app origin's top frame.
using MessageHandler = std::function<void(const std::string& message, Reply reply)>;

class Window {
 public:
  virtual ~Window() = default;

  virtual void serve_documents(DocumentProvider provider) = 0;
  virtual void serve_stream(const std::string& path, StreamHandler handler) = 0;
  virtual void on_message(MessageHandler handler) = 0;
  // JS expression of a function (text) -> promise of the answer text, used by the bridge script.
  virtual std::string message_transport() const = 0;
  // Runs before any page script, in the app origin's top frame only.
  virtual void inject_script(const std::string& source) = 0;
  virtual void load(const std::string& path) = 0;
  // Replaces the page with a plain one of the shell's own (see error_page.h); its button
  // leads back into the app origin.
  virtual void show_error_page(const ErrorPage& page) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_theme(Theme theme) = 0;

  // Thread-safe: runs `task` on the main loop.
  virtual void post(std::function<void()> task) = 0;
  // Shows the window and runs the main loop until the window closes; the exit status.
  virtual int run() = 0;
  // Thread-safe: closes the window, which ends run().
  virtual void close() = 0;
};

// Initialises the toolkit (no command-line parsing); nullopt-like failure throws
// std::runtime_error, e.g. when there is no display.
void initialise();
std::unique_ptr<Window> create_window(const WindowSettings& settings);

}  // namespace vorlen::platform
