/*
 * Spreads accepted connections round-robin over one event loop per shard; shard 0 also hosts the
 * acceptor, the signal set and the housekeeping timer. run() starts the signal wait, the accept
 * loop and housekeeping on shard 0. It then runs every other shard on its own thread and shard 0
 * on the calling thread, until all loops run dry. A first signal starts begin_stop, which closes
 * the acceptor, drains sessions and polls until no connections remain or the grace deadline
 * passes; it then aborts the rest and releases the work guards so each run() returns. A second
 * signal aborts all sessions at once.
 */
#include "server.h"

#include "config.h"
#include "log.h"

namespace vorlen::relay {

Server::Server(Services& svc)
    : svc_(svc),
      shards_([&] {
        std::vector<std::unique_ptr<Shard>> s;
        for (int i = 0; i < svc.config.threads; ++i) s.push_back(std::make_unique<Shard>());
        return s;
      }()),
      acceptor_(shards_[0]->ctx),
      signals_(shards_[0]->ctx, SIGINT, SIGTERM),
      housekeeping_timer_(shards_[0]->ctx) {
  // The guards keep each loop's run() from returning while it has nothing to do, such as a shard
  // with no connections yet; begin_stop resets them so the loops can end.
  for (auto& s : shards_) guards_.emplace_back(s->ctx.get_executor());
  const ListenAddress at = parse_listen(svc.config.listen);
  const tcp::endpoint ep(at.address, at.port);
  acceptor_.open(ep.protocol());
  // Lets a restarted relay bind the port while connections from before still linger in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

// run() normally joins and clears threads_ itself; this only catches threads still left when run()
// did not get that far.
Server::~Server() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

awaitable<void> Server::accept_loop() {
  size_t next = 0;
  for (;;) {
    Shard& shard = *shards_[next];
    // The shard is chosen before the accept: with three shards connections go to 0, 1, 2, 0, … and
    // a failed or refused accept still uses up its turn.
    next = (next + 1) % shards_.size();
    error_code ec;
    // Accepting onto the chosen shard's context binds the socket's I/O to that shard's thread.
    tcp::socket socket = co_await acceptor_.async_accept(shard.ctx, with_error(ec));
    if (ec) {
      // begin_stop closes the acceptor, which aborts this pending accept and ends the loop here.
      if (stopping_ || ec == net::error::operation_aborted) co_return;
      // Out of file descriptors and the like: wait a moment rather than spin.
      log_event("accept failed: " + ec.message());
      const auto executor = co_await net::this_coro::executor;
      net::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(with_error(ec));
      continue;
    }
    // Sessions count themselves in their constructor, which runs later on the shard's thread, so
    // connections still being handed over are not yet in this count.
    if (svc_.metrics.open_connections() >= svc_.config.max_connections) {
      // Over the limit: close at once; the client retries later.
      socket.close(ec);
      continue;
    }
    // The Session is built on its shard's thread because its constructor and destructor change
    // shard.sessions, which only that thread touches.
    net::post(shard.ctx, [this, &shard, s = std::move(socket)]() mutable {
      auto session = std::make_shared<Session>(std::move(s), svc_, shard);
      net::co_spawn(shard.ctx, Session::run(std::move(session)), net::detached);
    });
  }
}

// Prunes the meter store every 10 minutes; begin_stop cancels the timer, which wakes this wait so
// the loop sees stopping_ and ends.
awaitable<void> Server::housekeeping() {
  while (!stopping_) {
    housekeeping_timer_.expires_after(std::chrono::minutes(10));
    error_code ec;
    co_await housekeeping_timer_.async_wait(with_error(ec));
    if (stopping_) break;
    // A failed prune is logged and retried at the next period rather than ending housekeeping.
    try {
      auto job = [this] { svc_.meter.prune(std::chrono::system_clock::now(), svc_.config.meter_retention_days); };
      co_await svc_.workers.run(job);
    } catch (const std::exception& e) {
      log_event(std::string("pruning the meter store failed: ") + e.what());
    }
  }
}

// Posts to each shard so its list is walked on its own thread; the actions run after this call has
// returned.
void Server::for_each_session(void (Session::*action)()) {
  for (auto& shard : shards_) {
    net::post(shard->ctx, [s = shard.get(), action] {
      // copy first: an action may end a session, which removes it from the list
      std::vector<Session*> sessions(s->sessions.begin(), s->sessions.end());
      for (Session* session : sessions) (session->*action)();
    });
  }
}

void Server::begin_stop() {
  // Only the first caller gets past this, so a repeated signal or call cannot start a second stop.
  if (stopping_.exchange(true)) return;
  // Sessions on every shard read this flag, so requests read from now on get a 503 and connections
  // close.
  svc_.draining = true;
  log_event("stopping: " + std::to_string(svc_.metrics.open_streams()) + " open streams get up to " +
            std::to_string(svc_.config.shutdown_grace) + " s");
  error_code ec;
  acceptor_.close(ec);
  housekeeping_timer_.cancel();
  for_each_session(&Session::drain);
  // Polls every 50 ms on shard 0: with shutdown_grace 30 it checks up to about 600 times before
  // cutting connections.
  net::co_spawn(
      shards_[0]->ctx,
      [this]() -> awaitable<void> {
        const auto executor = co_await net::this_coro::executor;
        net::steady_timer tick(executor);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(svc_.config.shutdown_grace);
        while (svc_.metrics.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
          tick.expires_after(std::chrono::milliseconds(50));
          error_code ignored;
          co_await tick.async_wait(with_error(ignored));
        }
        if (svc_.metrics.open_connections() > 0) {
          log_event("grace time over: cutting " + std::to_string(svc_.metrics.open_connections()) + " connections");
          for_each_session(&Session::abort);
        }
        // Sessions end on their own once their sockets are closed; then the loops run dry.
        error_code ignored;
        // Dropping the signal wait and the guards leaves the loops nothing pending once the
        // sessions end, so every run() returns.
        signals_.cancel(ignored);
        for (auto& g : guards_) g.reset();
      },
      net::detached);
}

void Server::wait_for_signal() {
  // The handler arms itself again after begin_stop so that a second SIGINT or SIGTERM during the
  // grace time is seen.
  signals_.async_wait([this](const error_code& ec, int) {
    if (ec) return;
    if (stopping_) {
      // A second signal: no more waiting for open streams.
      for_each_session(&Session::abort);
      return;
    }
    begin_stop();
    wait_for_signal();
  });
}

void Server::run() {
  wait_for_signal();
  net::co_spawn(shards_[0]->ctx, accept_loop(), net::detached);
  net::co_spawn(shards_[0]->ctx, housekeeping(), net::detached);
  for (size_t i = 1; i < shards_.size(); ++i) {
    threads_.emplace_back([ctx = &shards_[i]->ctx] { ctx->run(); });
  }
  shards_[0]->ctx.run();
  // Shard 0's loop returns only after its guard is released and its work is done; the other shards
  // are joined after that.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace vorlen::relay
