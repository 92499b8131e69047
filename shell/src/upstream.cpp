/*
 * Carries the page's HTTP requests out through libcurl and streams each answer back over a socket
 * as line-framed records. The records are H with the status and headers as JSON, D with a hex byte
 * count followed by the raw bytes, and finally E on success or X with an error message.
 * Service::start checks the request and hands it to a detached thread, whose run keeps a Transfer
 * on its stack, registered in running_ so shutdown can reach it. Service::shutdown marks every
 * transfer cut, wakes its poll, shuts down its socket and waits until the thread count reaches
 * zero.
 */
#include "upstream.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "json.h"

namespace vorlen::upstream {
namespace {

constexpr long kConnectSeconds = 30;
// How long the transfer loop sleeps at most between looks at the reader and the stop flag;
// the reader closing wakes it at once, this only bounds a missed wake-up.
constexpr int kPollMs = 1000;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed reader fail with an error instead of raising SIGPIPE.
    // A partial send just trims the view and loops.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The reader never writes, so anything to read, a hang-up or an error means it went away.
bool reader_gone(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // The zero timeout means this only looks. Any returned event, including POLLRDHUP when the peer
  // shut down its side, counts as gone.
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  // Any failure to parse the URL gives an empty host.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
    return {};
  // The host is copied before curl_free releases libcurl's string.
  std::string out(host);
  curl_free(host);
  return out;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

Slist slist_of(const std::vector<std::string>& lines) {
  Slist list(nullptr, curl_slist_free_all);
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) break;
    // curl_slist_append returns the list head, which for a non-empty list is the same node.
    // release() comes before reset() so the smart pointer never frees a list that grown still
    // points to. On failure, the list keeps the lines appended so far.
    list.release();
    list.reset(grown);
  }
  return list;
}

}  // namespace

std::string head_record(long status, std::string_view reason, const Headers& headers) {
  Json names = Json::object();
  // Headers with the same name collapse to the last value, since the object has one member per
  // name.
  for (const auto& [name, value] : headers) names[name] = value;
  return "H" + to_text(Json{{"status", status}, {"statusText", std::string(reason)}, {"headers", names}}) + "\n";
}

std::string data_record(std::string_view bytes) {
  char head[24];
  // Example: 300 bytes give the header "D12c\n" followed by the bytes, and the page reads the hex
  // count to find where the next record starts.
  std::snprintf(head, sizeof head, "D%zx\n", bytes.size());
  return head + std::string(bytes);
}

std::string end_record() { return "E\n"; }

std::string failure_record(std::string_view message, bool refused) {
  Json body{{"message", std::string(message)}};
  // The refused member appears only when true, which marks an answer start gave itself without any
  // network traffic.
  if (refused) body["refused"] = true;
  return "X" + to_text(body) + "\n";
}

struct Service::Transfer {
  explicit Transfer(int fd)
      : out(fd), owned_easy(curl_easy_init(), curl_easy_cleanup), owned_multi(curl_multi_init(), curl_multi_cleanup),
        easy(owned_easy.get()), multi(owned_multi.get()) {}

  const int out;
  Easy owned_easy;
  Multi owned_multi;
  CURL* const easy;
  CURLM* const multi;
  std::atomic<bool> cut{false};  // set by Service::shutdown
  Headers headers;               // of the last answer seen (a 100 Continue comes before the real one)
  std::string reason;
  bool head_sent = false;
  bool reader_left = false;

  bool write(std::string_view bytes) {
    // After the first failed send, every later write is skipped and returns false, so the
    // callbacks stop touching the socket.
    if (!reader_left && !send_all(out, bytes)) reader_left = true;
    return !reader_left;
  }

  bool send_head() {
    // The head goes out once, before the first data record or the end record, whichever comes
    // first.
    if (head_sent) return true;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return write(head_record(status, reason, response_headers(headers)));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line = trimmed(std::string_view(data, size * count));
    // A status line starts a new answer, so the headers of an earlier one, such as a 100 Continue,
    // are dropped.
    if (line.rfind("HTTP/", 0) == 0) {
      t->headers.clear();
      // "HTTP/1.1 200 OK": the reason is what follows the code (HTTP/2 has none)
      const size_t code = line.find(' ');
      const size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
      // Example: "HTTP/1.1 404 Not Found" gives the reason "Not Found", and "HTTP/2 200" gives an
      // empty reason.
      t->reason = text == std::string_view::npos ? "" : std::string(trimmed(line.substr(text + 1)));
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    // Returning anything other than the full size would make libcurl abort the transfer.
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Returning 0 once the reader has left makes libcurl end the transfer with a write error.
    if (!t->send_head() || !t->write(data_record(std::string_view(data, size * count)))) return 0;
    return size * count;
  }

  void perform(const Request& request, const Settings& settings);
};

Service::Service(Settings settings) : settings_(std::move(settings)) {
  static CurlGlobal global;
}

Service::~Service() { shutdown(); }

void Service::start(Request request, int out) {
  // A refused request gets an X record with refused set and never starts a thread.
  if (std::string why = refusal(request.method, request.url); !why.empty()) {
    send_all(out, failure_record(why, true));
    ::close(out);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Once shutdown has begun, no new thread starts; the socket is closed with no record.
    if (stopping_) {
      ::close(out);
      return;
    }
    // The count goes up under the lock before the thread exists, so a shutdown that starts now
    // still waits for this thread.
    ++threads_;
  }
  // Nothing joins this thread; only threads_ and idle_ tell shutdown that it has ended.
  std::thread([this, request = std::move(request), out]() mutable { run(std::move(request), out); }).detach();
}

void Service::run(Request request, int out) {
  Transfer t(out);
  {
    std::lock_guard lock(mutex_);
    // This covers a shutdown that ran between start and this registration and so did not find this
    // transfer in running_.
    if (stopping_) t.cut = true;
    running_.insert(&t);
  }
  t.perform(request, settings_);
  {
    std::lock_guard lock(mutex_);
    // The transfer is deregistered before the socket closes, so shutdown never calls ::shutdown on
    // a descriptor number this thread has already given back.
    running_.erase(&t);
  }
  ::close(out);
  std::lock_guard lock(mutex_);
  // idle_ is notified under the lock; after this the thread touches nothing of the Service.
  if (--threads_ == 0) idle_.notify_all();
}

void Service::Transfer::perform(const Request& request, const Settings& settings) {
  // A failure to create the curl handles reaches the reader as an X record.
  if (!easy || !multi) {
    write(failure_record("cannot create an HTTP client"));
    return;
  }
  CURL* h = easy;

  std::vector<std::string> lines;
  for (const auto& [name, value] : request_headers(request.headers)) lines.push_back(name + ": " + value);
  lines.push_back("Expect:");  // no 100-continue round trip before a long prompt
  // The easy handle keeps pointers to these lists, so they must live until
  // curl_multi_remove_handle; as locals of this function they do.
  const Slist headers = slist_of(lines);
  const Slist connect_to = slist_of(settings.connect_to);
  char error[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect could leave the allowed paths
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // An empty string asks libcurl to offer every encoding it supports and decode the body, so data
  // records carry decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  // A proxy set for the desktop must not see requests meant for this computer.
  if (is_loopback_host(host_of(request.url))) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS does not copy the body; the request outlives the transfer because run owns it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  curl_multi_add_handle(multi, h);
  int active = 1;
  bool cancelled = false;
  for (;;) {
    if (curl_multi_perform(multi, &active) != CURLM_OK || active == 0) break;
    curl_waitfd reader{out, CURL_WAIT_POLLIN, 0};
    // The reader's socket is passed in as an extra wait descriptor, so its closing wakes
    // curl_multi_poll at once instead of after kPollMs.
    curl_multi_poll(multi, &reader, 1, kPollMs, nullptr);
    if (cut || reader_gone(out)) {
      cancelled = true;
      break;
    }
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  // The handle's result comes from its DONE message; if none arrived, it stays CURLE_OK.
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  curl_multi_remove_handle(multi, h);

  // A cut or cancelled transfer writes nothing more, so the reader sees the stream end without E
  // or X.
  if (cancelled || cut) return;
  if (result == CURLE_OK) {
    // A successful answer with no body still gets its head, followed by E.
    if (send_head()) write(end_record());
  } else {
    // libcurl's detailed error buffer is preferred, with the generic text for the code as the
    // fallback.
    write(failure_record(error[0] ? error : curl_easy_strerror(result)));
  }
}

void Service::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (Transfer* t : running_) {
    t->cut = true;
    // curl_multi_wakeup makes a waiting curl_multi_poll return, so the loop sees cut without
    // waiting out kPollMs.
    if (t->multi) curl_multi_wakeup(t->multi);
    ::shutdown(t->out, SHUT_RDWR);  // a write blocked on a full socket returns
  }
  // The wait releases the lock, letting each run deregister. It ends only when every started
  // thread has finished, so the Service can be destroyed without a detached thread still using it.
  idle_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace vorlen::upstream
