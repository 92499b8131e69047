#pragma once
// The listener: a fixed number of network threads, each with its own event loop and share of
// the connections, and the graceful stop (no new connections, idle ones closed, open streams
// given `shutdown_grace` seconds to finish, then cut).
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net.h"
#include "services.h"
#include "session.h"

namespace vorlen::relay {

class Server {
 public:
  explicit Server(Services& svc);
  ~Server();

  // The address actually bound (port 0 in the settings picks a free one).
  tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

  // Serves until SIGINT or SIGTERM, then stops gracefully and returns.
  void run();

 private:
  awaitable<void> accept_loop();
  awaitable<void> housekeeping();
  void begin_stop();
  void wait_for_signal();
  void for_each_session(void (Session::*action)());

  Services& svc_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  tcp::acceptor acceptor_;
  net::signal_set signals_;
  net::steady_timer housekeeping_timer_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vorlen::relay
