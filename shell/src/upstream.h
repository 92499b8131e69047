#pragma once
// Model-server requests the shell makes for the page (see upstream_rules.h for which), streamed
// back as they arrive. The page reads one byte stream per request, made of records:
//   H<json>\n        the server answered: {"status", "statusText", "headers"}
//   D<hex>\n<bytes>  a piece of the body, as it arrived
//   E\n              the body is complete
//   X<json>\n        no complete answer: {"message"}, with "refused": true when the rules refused it
// A stream that stops without E or X was cut off. The status travels inside the stream because
// the web view tells a scheme handler that the page gave up only once the handler has answered,
// and the page's abort must end the server's request at once, also before its first byte.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "upstream_rules.h"

namespace vorlen::upstream {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;     // the server's address
  Headers headers;     // as the page sent them; filtered before they leave
  std::string body;
};

std::string head_record(long status, std::string_view reason, const Headers& headers);
std::string data_record(std::string_view bytes);
std::string end_record();
std::string failure_record(std::string_view message, bool refused = false);

struct Settings {
  std::string user_agent;
  // Test builds only: curl "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries, so the fixed address of
  // a preset reaches a test server on a free port without any name lookup.
  std::vector<std::string> connect_to;
};

// Runs each request on a thread of its own. The reader going away (the page aborted, or the web
// view went) ends the server's request at once.
class Service {
 public:
  explicit Service(Settings settings);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes over `out` (the write end of a stream socket) and writes the request's records to it;
  // a refused request is answered at once.
  void start(Request request, int out);
  // Cuts every transfer off and waits for their threads; later requests are refused.
  void shutdown();

 private:
  struct Transfer;  // one request in flight

  void run(Request request, int out);

  const Settings settings_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<Transfer*> running_;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace vorlen::upstream
