#pragma once
// One client connection: requests read one after another (keep-alive), each bounded in size
// and time, answered by the routes, logged and counted.
#include <list>
#include <memory>
#include <string>

#include "exchange.h"
#include "net.h"
#include "services.h"

namespace vorlen::relay {

class Session;

// One network thread's share of the connections; its list is touched on that thread only.
struct Shard {
  std::list<Session*> sessions;  // before ctx: sessions still in ctx leave this list as it ends
  net::io_context ctx{1};
};

class Session {
 public:
  Session(tcp::socket socket, Services& svc, Shard& shard);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static awaitable<void> run(std::shared_ptr<Session> self);

  // Shutting down: an idle connection closes now, a busy one after its answer.
  void drain();
  // Closes the connection and anything its request has open upstream.
  void abort();

 private:
  awaitable<bool> serve_one();
  // Answers a request refused before it was read in full, then the connection closes.
  awaitable<void> refuse(int status, Msg msg);
  awaitable<void> refuse(int status, Msg msg, const Request& r, const std::string& route);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Services& svc_;
  Shard& shard_;
  IpAddress peer_;
  bool busy_ = false;
  bool draining_ = false;
  bool unread_input_ = false;  // refused while the client may still be sending
  Exchange* current_ = nullptr;
  std::list<Session*>::iterator registered_;
};

}  // namespace vorlen::relay
