#pragma once
// Shared pieces of the update tests: throwaway trust material, real minisign signatures and a
// loopback HTTPS server whose answers each test sets.
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "minisign.h"
#include "update_service.h"

namespace vorlen::update::testing {
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline fs::path make_temp_dir(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// One set of CA, certificates and minisign keys per test process.
struct TrustMaterial {
  fs::path dir;
  TrustMaterial() : dir(make_temp_dir("vorlen-update-fixture")) {
    run("sh " + quote(VORLEN_UPDATE_FIXTURE_SCRIPT) + " " + quote(dir.string()));
  }
  ~TrustMaterial() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  // The public key as the build setting carries it: Base64 of the whole key file.
  std::string public_key_setting(const char* pub = "release.pub") const {
    std::string file = read_file(dir / pub);
    return base64_encode(file);
  }
  static std::string base64_encode(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
      unsigned v = uint8_t(in[i]) << 16;
      out += abc[(v >> 18) & 63];
      out += abc[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += abc[(v >> 18) & 63];
      out += abc[(v >> 12) & 63];
      out += abc[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

  // A real minisign signature of `data`; prehashed unless `legacy`.
  std::string sign(const std::string& data, const char* key = "release.key", bool legacy = false,
                   const std::string& trusted_comment = "") const {
    fs::path work = make_temp_dir("vorlen-sign");
    write_file(work / "file", data);
    std::string cmd = "minisign -S -q -s " + quote(path(key)) + " -m " + quote((work / "file").string()) +
                      " -x " + quote((work / "file.minisig").string());
    if (legacy) cmd += " -l";
    if (!trusted_comment.empty()) cmd += " -t " + quote(trusted_comment);
    run(cmd + " </dev/null >/dev/null");
    std::string sig = read_file(work / "file.minisig");
    fs::remove_all(work);
    return sig;
  }
};

inline const TrustMaterial& trust() {
  static TrustMaterial material;
  return material;
}

// A loopback HTTPS (or, for the refusal test, plain HTTP) server with a table of answers.
class TestServer {
 public:
  struct Answer {
    using Stream = std::function<bool(httplib::DataSink& sink, size_t piece)>;
    Answer(int status = 200, std::string content_type = "application/json", std::string body = "",
           Stream stream = {}, size_t declared_length = 0, bool stall = false)
        : status(status), content_type(std::move(content_type)), body(std::move(body)),
          stream(std::move(stream)), declared_length(declared_length), stall(stall) {}
    int status;
    std::string content_type;
    std::string body;
    // When set, the body goes out in pieces (chunked) for as long as this returns true; it is
    // given the number of pieces sent so far.
    Stream stream;
    // With `stream`: the length the answer declares, however much is then sent.
    size_t declared_length;
    // The request is taken and never answered until the server stops.
    bool stall;
  };

  // Waits up to `ms` (ending early when the server stops); false when it is stopping.
  bool pause(int ms) {
    std::unique_lock lock(mutex_);
    return !stopped_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  explicit TestServer(const std::string& cert = "server", bool tls = true) {
    if (tls) {
      std::string cert_file = trust().path((cert + ".pem").c_str());
      std::string key_file = trust().path((cert + ".key").c_str());
      server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
      if (!server_->is_valid()) throw std::runtime_error("test server certificate not loaded");
    } else
      server_ = std::make_unique<httplib::Server>();
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      requests_.push_back({req.path, req.get_header_value("Accept")});
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      if (it->second.stall) {
        stopped_cv_.wait(lock, [this] { return stopping_; });
        return;
      }
      res.status = it->second.status;
      if (auto stream = it->second.stream) {
        auto pieces = std::make_shared<size_t>(0);
        auto provide = [this, stream, pieces](size_t, httplib::DataSink& sink) {
          if (!pause(0)) return false;
          return stream(sink, (*pieces)++);
        };
        if (it->second.declared_length)
          res.set_content_provider(it->second.declared_length, it->second.content_type,
                                   [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
        else
          res.set_chunked_content_provider(it->second.content_type, provide);
        return;
      }
      if (auto to = redirects_.find(req.path); to != redirects_.end()) res.set_header("Location", to->second);
      if (!it->second.body.empty() || it->second.status != 204)
        res.set_content(it->second.body, it->second.content_type);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so the destructor must not race ahead of it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    scheme_ = tls ? "https" : "http";
  }
  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  void redirect(const std::string& path, const std::string& to) {
    set(path, {302, "text/plain", ""});
    std::lock_guard lock(mutex_);
    redirects_[path] = to;
  }
  // (path, Accept header) of every request received, in order.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

}  // namespace vorlen::update::testing
