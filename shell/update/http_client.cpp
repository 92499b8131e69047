/*
 * Performs one bounded HTTPS GET through libcurl and returns its status code and body. https_get
 * sets up an easy handle with protocol, certificate, redirect, timeout and size limits. It then
 * drives the handle through a multi handle so that a StopSource can interrupt the wait.
 * append_body copies each received chunk into the response through a Body record and aborts once
 * max_bytes would be passed. Afterwards the outcome becomes a CommandError in this order:
 * cancellation, oversize, timeout, then any other curl error.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "command_error.h"

namespace vorlen::update {
namespace {

// Its constructor runs libcurl's global setup; https_get holds one as a function-local static, so
// this happens on the first request only.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Shared with curl through CURLOPT_WRITEDATA; too_large records that the size cap, not the
// network, ended the transfer.
struct Body {
  std::string* text;
  size_t max_bytes;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // Subtracting keeps the test free of overflow, since text never grows past max_bytes; e.g. max
  // 100 with 90 held refuses a 20-byte chunk because 20 > 10.
  if (n > body->max_bytes - body->text->size()) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->text->append(data, n);
  return n;
}

}  // namespace

HttpResponse https_get(const std::string& url, const std::string& accept, const std::string& ca_file,
                       const std::string& user_agent, const TransferLimits& limits, StopSource* stop) {
  // curl_global_init is not thread-safe on older libcurl; a function-local static runs it once.
  static CurlGlobal global;
  // The easy handle is taken off the multi handle before the function returns or throws its
  // errors, and unique_ptr cleans up both on every exit.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!curl || !multi) throw CommandError("Update request failed: cannot create an HTTP client");
  std::string accept_header = "Accept: " + accept;
  // curl keeps only the pointer to this list, so it must stay alive until the transfer ends.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);

  HttpResponse response;
  Body body{&response.body, limits.max_bytes};
  // Starts empty so the messages below can tell whether curl wrote a detail.
  char error[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // With 2, the certificate must match the host name, not merely be valid.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Replaces the bundle file only; the system certificate folder stays trusted as well.
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads must not take SIGALRM
  // The connect phase gets at most 30 s and never more than the whole budget; e.g. total 10 gives
  // 10, total 120 gives 30.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(30L, limits.total_seconds));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  // A declared length over the limit is refused before the body; the callback caps the rest.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  // The empty string accepts every encoding curl supports; the write callback receives decoded
  // bytes, so max_bytes caps the decoded body.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  // Driven through a multi handle so that a stop request wakes the wait at once.
  curl_multi_add_handle(multi.get(), h);
  CURLcode rc = CURLE_OK;
  {
    // A stop request calls curl_multi_wakeup, so the one-second poll below returns at once instead
    // of running out its timeout.
    StopSource::Registration wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (int running = 1; running;) {
      if (stop && stop->stop_requested()) break;
      // A multi-level error leaves the loop with no DONE message, so rc keeps the aborted code set
      // below and ends in the generic error.
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (running) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // Stays in place when the loop stopped before curl finished; only a DONE message replaces it
    // with the real result.
    rc = CURLE_ABORTED_BY_CALLBACK;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
      if (message->msg == CURLMSG_DONE) rc = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);

  // Checked first so that a transfer broken by the stop is reported as cancelled, not as a network
  // error.
  if (stop && stop->stop_requested()) throw CommandError("Update request cancelled: the app is closing");
  // The callback's write error and curl's refusal of a declared length both mean the body exceeded
  // the cap.
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw CommandError("Update request failed: the answer is larger than " +
                       std::to_string(limits.max_bytes) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw CommandError(std::string("Update request failed: ") + (error[0] ? error : "timed out") +
                       " (limit " + std::to_string(limits.total_seconds) + " s, or under " +
                       std::to_string(limits.low_speed_bytes) + " bytes/s for " +
                       std::to_string(limits.low_speed_seconds) + " s)");
  if (rc != CURLE_OK)
    throw CommandError(std::string("Update request failed: ") +
                       (error[0] ? error : curl_easy_strerror(rc)));
  // HTTP error statuses still arrive here as success; callers must check status themselves.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace vorlen::update
