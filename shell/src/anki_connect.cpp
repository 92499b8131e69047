/*
 * Talks to AnkiConnect over HTTP with libcurl. connect_url picks the address from the environment
 * or a loopback default, and connect_refusal checks an address with curl's URL parser.
 * connect_request runs that check first, so no transfer starts for a rejected address, then posts
 * one JSON body and returns the answer text. Curl failures are split into anki-not-running, when
 * nothing was reached or the connection broke, and anki-refused, for any other curl error or a
 * status other than 200.
 */
#include "anki_connect.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "command_error.h"
#include "upstream_rules.h"

namespace vorlen::anki {

namespace {

constexpr const char* kDefaultUrl = "http://127.0.0.1:8765";
constexpr long kConnectSeconds = 3;
// Adding thousands of notes takes Anki a while.
constexpr long kTotalSeconds = 300;
constexpr size_t kMaxAnswer = 64u * 1024 * 1024;

// Returns one component of the parsed URL, or empty text when curl has no such component (such as
// no user name) or fails; curl's copy is freed here.
std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// libcurl write callback. Returning 0 instead of the byte count makes curl abort with a write
// error, which connect_request reports as anki-refused rather than returning a cut-off answer.
size_t on_body(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  if (body->size() + size * count > kMaxAnswer) return 0;  // ends the transfer
  body->append(data, size * count);
  return size * count;
}

}  // namespace

std::string connect_url() {
  const char* set = std::getenv("VORLEN_ANKI_CONNECT_URL");
  return set && *set ? set : kDefaultUrl;
}

std::string connect_refusal(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "not an address: " + url;
  if (part(parsed.get(), CURLUPART_SCHEME) != "http") return "AnkiConnect is reached over plain http: " + url;
  if (!upstream::is_loopback_host(part(parsed.get(), CURLUPART_HOST)))
    return "AnkiConnect is reached on this computer only: " + url;
  if (!part(parsed.get(), CURLUPART_USER).empty() || !part(parsed.get(), CURLUPART_PASSWORD).empty())
    return "a user name or password in the address";
  const std::string path = part(parsed.get(), CURLUPART_PATH);
  if ((!path.empty() && path != "/") || !part(parsed.get(), CURLUPART_QUERY).empty())
    return "AnkiConnect takes no path or query: " + url;
  return {};
}

std::string connect_request(const std::string& url, const std::string& body) {
  if (std::string why = connect_refusal(url); !why.empty()) throw CommandError("anki-refused: " + why);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw CommandError("anki-not-running: cannot start a request");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  std::string answer;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Plain http only, with no redirects and no proxy, so the request goes only to the address
  // checked above.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  // These codes mean nothing answered or the exchange broke midway; hitting the 3 s connect limit
  // or the 300 s total limit also lands here.
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_GOT_NOTHING ||
      rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR)
    throw CommandError(std::string("anki-not-running: ") + (*error ? error : curl_easy_strerror(rc)));
  if (rc != CURLE_OK) throw CommandError(std::string("anki-refused: ") + (*error ? error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The text of a 200 answer is returned without being parsed.
  if (status != 200) throw CommandError("anki-refused: HTTP " + std::to_string(status));
  return answer;
}

}  // namespace vorlen::anki
