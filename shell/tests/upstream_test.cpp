// The shell's model-server requests: which may leave, which headers go along, and how an answer
// streams back. The transfers run against a raw HTTP server on loopback, so the test sees exactly
// what arrives and when the connection closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "json.h"
#include "test_support.h"
#include "upstream.h"

namespace {

using namespace std::chrono_literals;
using vorlen::Json;
namespace up = vorlen::upstream;

TEST(UpstreamRules, OnlyModelServicePathsLeave) {
  struct Case {
    const char* method;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"POST", "https://api.deepseek.com/v1/chat/completions", true},
      {"POST", "https://api.minimaxi.com/v1/text/chatcompletion_v2", true},
      {"POST", "https://api.example.test/v1/completions", true},
      {"POST", "https://api.example.test/v1/messages", true},
      {"POST", "http://127.0.0.1:11434/v1/chat/completions", true},
      {"POST", "http://localhost:1234/v1/chat/completions", true},
      {"POST", "http://[::1]:8080/v1/chat/completions", true},
      {"GET", "http://127.0.0.1:11434/v1/models", true},
      {"GET", "https://openrouter.ai/api/v1/models", true},
      {"GET", "https://relay.example.test/v1/health", true},
      {"GET", "https://relay.example.test/v1/fetch?url=https%3A%2F%2Fnews.example.test%2Fa%3Fb%3Dc", true},
      // plain http crosses no network: only to this computer
      {"GET", "http://192.168.1.20:11434/v1/models", false},
      {"POST", "http://10.0.0.2/v1/chat/completions", false},
      {"GET", "http://127.0.0.1.nip.example.test/v1/models", false},
      {"GET", "http://localhost.example.test/v1/models", false},
      // other paths, methods and schemes
      {"GET", "https://api.example.test/", false},
      {"GET", "http://127.0.0.1:631/admin", false},
      {"GET", "https://api.example.test/v1/models/../../admin", false},
      {"GET", "https://api.example.test/v1/chat/completions", false},
      {"POST", "https://api.example.test/v1/models", false},
      {"POST", "https://relay.example.test/v1/fetch?url=x", false},
      {"PUT", "https://api.example.test/v1/chat/completions", false},
      {"DELETE", "https://api.example.test/v1/models", false},
      {"OPTIONS", "https://api.example.test/v1/models", false},
      {"GET", "file:///etc/passwd", false},
      {"GET", "ftp://127.0.0.1/v1/models", false},
      {"GET", "/v1/models", false},
      {"GET", "", false},
      // keys travel in a header, never in the address; queries only for the page fetch
      {"GET", "https://user:secret@api.example.test/v1/models", false},
      {"GET", "https://api.example.test/v1/models?key=sk-1", false},
      {"GET", "https://relay.example.test/v1/fetch?url=a&b=c", false},
      {"GET", "https://relay.example.test/v1/fetch?b=c", false},
  };
  for (const auto& c : cases) {
    const std::string why = up::refusal(c.method, c.url);
    EXPECT_EQ(why.empty(), c.allowed) << c.method << " " << c.url << ": " << why;
    if (!c.allowed) {
      EXPECT_EQ(why.rfind("refused: ", 0), 0u) << why;
    }
  }
}

TEST(UpstreamRules, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "[::1]", "::1"})
    EXPECT_TRUE(up::is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1.1", "10.0.0.1", "localhost.test",
                           "[::2]", "", "0.0.0.0", "127.0.0.1x"})
    EXPECT_FALSE(up::is_loopback_host(host)) << host;
}

TEST(UpstreamRules, TargetComesFromTheUrlParameter) {
  const std::pair<const char*, const char*> cases[] = {
      {"url=https%3A%2F%2Fapi.example.test%2Fv1%2Fmodels", "https://api.example.test/v1/models"},
      {"x=1&url=http%3A%2F%2F127.0.0.1%3A11434%2Fv1%2Fmodels", "http://127.0.0.1:11434/v1/models"},
      {"url=%E5%A2%A8", "墨"},
      {"url=%zz", ""},
      {"url=%4", ""},
      {"", ""},
      {"link=https%3A%2F%2Fa", ""},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(up::target_of(query), want) << query;
}

TEST(UpstreamRules, OnlyTheHeadersTheProgramSetsGoAlong) {
  const up::Headers page = {{"Content-Type", "application/json"}, {"authorization", "Bearer sk-1"},
                            {"X-Device-Id", "d-7"},                {"Accept", "*/*"},
                            {"Origin", "vorlen://app"},            {"Referer", "vorlen://app/index.html"},
                            {"Cookie", "a=b"},                     {"User-Agent", "WebKit"},
                            {"X-Other", "1"},                      {"X-Device-Id", "a\r\nX-Injected: 1"}};
  const up::Headers want = {{"Content-Type", "application/json"},
                            {"authorization", "Bearer sk-1"},
                            {"X-Device-Id", "d-7"},
                            {"Accept", "*/*"}};
  EXPECT_EQ(up::request_headers(page), want);
  const up::Headers server = {{"content-type", "text/event-stream"}, {"Set-Cookie", "s=1"},
                              {"Access-Control-Allow-Origin", "*"},  {"Retry-After", "3"},
                              {"Content-Encoding", "gzip"}};
  const up::Headers passed = {{"Content-Type", "text/event-stream"}, {"Retry-After", "3"}};
  EXPECT_EQ(up::response_headers(server), passed);
}

// ---------------------------------------------------------------------------------------------
// Transfers

// One HTTP connection accepted on a loopback port; `serve` gets the request text and the socket.
class RawServer {
 public:
  using Serve = std::function<void(const std::string& request, int socket)>;

  explicit RawServer(Serve serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t size = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int s = ::accept(listener_, nullptr, nullptr);
      if (s < 0) return;
      std::string request;
      char chunk[4096];
      // headers, then as many body bytes as Content-Length names
      for (;;) {
        const size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t length = 0;
          if (const size_t at = request.find("Content-Length: "); at != std::string::npos && at < end)
            length = std::stoul(request.substr(at + 16));
          if (request.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      received_.set_value(request);
      serve(request, s);
      ::close(s);
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::future<std::string> request() { return received_.get_future(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::promise<std::string> received_;
  std::thread thread_;
};

void send_text(int socket, const std::string& text) { ::send(socket, text.data(), text.size(), MSG_NOSIGNAL); }

// Waits until the peer of `socket` closes it; false when it is still open after `limit`.
bool closed_within(int socket, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char byte;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(socket, &byte, 1, 0) <= 0) return true;
  }
  return false;
}

// The reading end of one request's stream, decoded record by record.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  struct Record {
    char kind = 0;  // 0: the stream ended without a record
    Json info;      // H and X
    std::string bytes;  // D
  };

  // The next record, or nullopt when none came within `limit`.
  std::optional<Record> next(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      if (auto r = parse()) return r;
      if (eof_) return Record{};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
      char chunk[8192];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) eof_ = true;
      else buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Every record up to the end, D records joined into one.
  std::string body_until_end(char* last) {
    std::string body;
    for (;;) {
      auto r = next();
      if (!r || r->kind != 'D') {
        *last = r ? r->kind : '?';
        return body;
      }
      body += r->bytes;
    }
  }

 private:
  std::optional<Record> parse() {
    const size_t nl = buf_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    Record r;
    r.kind = buf_[0];
    if (r.kind == 'D') {
      const size_t size = std::stoul(buf_.substr(1, nl - 1), nullptr, 16);
      if (buf_.size() < nl + 1 + size) return std::nullopt;
      r.bytes = buf_.substr(nl + 1, size);
      buf_.erase(0, nl + 1 + size);
      return r;
    }
    if (r.kind == 'H' || r.kind == 'X') r.info = Json::parse(buf_.substr(1, nl - 1));
    buf_.erase(0, nl + 1);
    return r;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

struct Pipe {
  int shell = -1, page = -1;
  Pipe() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    page = ends[0];
    shell = ends[1];
  }
};

up::Request chat(const std::string& base, up::Headers headers = {}) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return {"POST", base + "/chat/completions", headers, R"({"stream":true})"};
}

const std::string kSseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
std::string http_chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A gate the server waits at. Opened by the test, or at the latest by `OpenAtExit` (declared after
// the server, so a failed check never leaves the server's thread waiting while it is joined).
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool is_open = false;
  void open() {
    if (!is_open) promise.set_value();
    is_open = true;
  }
};
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.open(); }
};

TEST(UpstreamStream, EachPieceReachesTheReaderAsItArrives) {
  Gate gate;
  RawServer server([released = gate.opened](const std::string&, int s) {
    send_text(s, kSseHead + http_chunk("data: {\"a\":1}\n\n"));
    released.wait();  // nothing more until the reader has seen the first piece
    send_text(s, http_chunk("data: [DONE]\n\n") + "0\r\n\r\n");
  });
  OpenAtExit open_at_exit{gate};
  up::Service service({"Vorlen/test", {}});
  Pipe pipe;
  service.start(chat(server.base()), pipe.shell);
  Reader reader(pipe.page);

  auto head = reader.next();
  ASSERT_TRUE(head && head->kind == 'H');
  EXPECT_EQ(head->info["status"], 200);
  EXPECT_EQ(head->info["statusText"], "OK");
  EXPECT_EQ(head->info["headers"], (Json{{"Content-Type", "text/event-stream"}}));
  auto first = reader.next();
  ASSERT_TRUE(first && first->kind == 'D') << "the first piece must not wait for the rest";
  EXPECT_EQ(first->bytes, "data: {\"a\":1}\n\n");
  gate.open();
  char last = 0;
  EXPECT_EQ(reader.body_until_end(&last), "data: [DONE]\n\n");
  EXPECT_EQ(last, 'E');
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, 0) << "the stream ends after E";
}

TEST(UpstreamStream, TheServerSeesTheProgramsHeadersOnly) {
  RawServer server([](const std::string&, int s) {
    send_text(s, "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nSet-Cookie: s=1\r\n"
                 "Content-Length: 11\r\n\r\n{\"e\":\"no\"}\n");
  });
  auto seen = server.request();
  up::Service service({"Vorlen/test", {}});
  Pipe pipe;
  service.start(chat(server.base(), {{"Authorization", "Bearer sk-secret"},
                                     {"Origin", "vorlen://app"},
                                     {"Cookie", "a=b"},
                                     {"User-Agent", "WebKit"}}),
                pipe.shell);
  Reader reader(pipe.page);
  auto head = reader.next();
  ASSERT_TRUE(head && head->kind == 'H');
  EXPECT_EQ(head->info["status"], 401);
  EXPECT_EQ(head->info["statusText"], "Unauthorized");
  EXPECT_EQ(head->info["headers"], (Json{{"Content-Type", "application/json"}}));
  char last = 0;
  EXPECT_EQ(reader.body_until_end(&last), "{\"e\":\"no\"}\n");
  EXPECT_EQ(last, 'E');

  const std::string request = seen.get();
  EXPECT_EQ(request.rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer sk-secret\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: Vorlen/test\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\n\r\n{\"stream\":true}"), std::string::npos) << request;
  for (const char* absent : {"Origin", "Cookie", "WebKit", "Expect"}) EXPECT_EQ(request.find(absent), std::string::npos) << absent;
  // the key appears once, in its header
  EXPECT_EQ(request.find("sk-secret"), request.rfind("sk-secret"));
}

TEST(UpstreamStream, TheReaderGoingAwayOrShutdownEndsTheServersRequestAtOnce) {
  enum class End { reader_before_answer, reader_while_streaming, shutdown_while_streaming };
  for (const End end : {End::reader_before_answer, End::reader_while_streaming, End::shutdown_while_streaming}) {
    const bool answered = end != End::reader_before_answer;
    std::promise<bool> closed;
    RawServer server([&](const std::string&, int s) {
      if (answered) send_text(s, kSseHead + http_chunk("data: {}\n\n"));
      closed.set_value(closed_within(s, 5s));
    });
    auto seen = server.request();
    up::Service service({"Vorlen/test", {}});
    Pipe pipe;
    service.start(chat(server.base()), pipe.shell);
    Reader reader(pipe.page);
    seen.wait();
    if (answered) {
      auto head = reader.next();
      ASSERT_TRUE(head && head->kind == 'H');
    }
    const auto gave_up = std::chrono::steady_clock::now();
    if (end == End::shutdown_while_streaming) service.shutdown();
    else reader.close();
    EXPECT_TRUE(closed.get_future().get()) << static_cast<int>(end);
    EXPECT_LT(std::chrono::steady_clock::now() - gave_up, 2s) << static_cast<int>(end);
    if (end != End::shutdown_while_streaming) continue;
    char last = 0;
    reader.body_until_end(&last);
    EXPECT_EQ(last, 0) << "cut off: neither E nor X";
    // later requests are refused
    Pipe late;
    service.start(chat(server.base()), late.shell);
    Reader late_reader(late.page);
    auto r = late_reader.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, 0);
  }
}

TEST(UpstreamStream, FailuresAreNeverAnEnd) {
  // refused by the rules: nothing is sent, and the reader is told why
  {
    RawServer server([](const std::string&, int) {});
    up::Service service({"Vorlen/test", {}});
    Pipe pipe;
    service.start({"GET", "http://127.0.0.1:631/admin", {}, ""}, pipe.shell);
    Reader reader(pipe.page);
    auto r = reader.next();
    ASSERT_TRUE(r && r->kind == 'X');
    EXPECT_EQ(r->info["refused"], true);
    EXPECT_EQ(r->info["message"].get<std::string>().rfind("refused: ", 0), 0u);
  }
  // nothing listening
  {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t size = sizeof at;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &size);
    ::close(probe);
    up::Service service({"Vorlen/test", {}});
    Pipe pipe;
    service.start(chat("http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/v1"), pipe.shell);
    Reader reader(pipe.page);
    auto r = reader.next();
    ASSERT_TRUE(r && r->kind == 'X');
    EXPECT_FALSE(r->info.contains("refused"));
    EXPECT_FALSE(r->info["message"].get<std::string>().empty());
  }
  // an answer cut off in the middle of its body
  {
    RawServer server([](const std::string&, int s) {
      send_text(s, kSseHead + http_chunk("data: {\"a\":1}\n\n") + "40\r\npartial");
    });
    up::Service service({"Vorlen/test", {}});
    Pipe pipe;
    service.start(chat(server.base()), pipe.shell);
    Reader reader(pipe.page);
    auto head = reader.next();
    ASSERT_TRUE(head && head->kind == 'H');
    char last = 0;
    reader.body_until_end(&last);
    EXPECT_EQ(last, 'X');
  }
}

TEST(UpstreamStream, ConnectToSendsAFixedAddressToAnotherPort) {
  RawServer server([](const std::string&, int s) {
    send_text(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  });
  auto seen = server.request();
  up::Service service({"Vorlen/test", {"127.0.0.1:11434:127.0.0.1:" + std::to_string(server.port())}});
  Pipe pipe;
  service.start({"GET", "http://127.0.0.1:11434/v1/models", {}, ""}, pipe.shell);
  Reader reader(pipe.page);
  auto head = reader.next();
  ASSERT_TRUE(head && head->kind == 'H');
  EXPECT_NE(seen.get().find("\r\nHost: 127.0.0.1:11434\r\n"), std::string::npos);
}

}  // namespace
