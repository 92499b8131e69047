#pragma once
// Threads for blocking work (meter store calls, name lookups, page parsing), so the network
// threads never wait on a disk, Redis or DNS. Their stacks are large because the HTML parser
// recurses per nesting level while it tears a document down.
#include <pthread.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "net.h"

namespace vorlen::relay {

class Workers {
 public:
  explicit Workers(int threads) : guard_(ctx_.get_executor()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64u << 20);
    for (int i = 0; i < threads; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, &Workers::main, &ctx_) != 0) {
        pthread_attr_destroy(&attr);
        stop();
        throw std::runtime_error("cannot start a worker thread");
      }
      threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
  }
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Finishes the queued work, then joins the threads.
  void stop() {
    guard_.reset();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

  // Runs a copy of `f` on a worker and resumes the awaiting coroutine on its own executor with
  // the result, or with the exception `f` threw. `f` is a named object of the caller: GCC 12
  // loses class temporaries made in an expression that also awaits. What it refers to must
  // stay alive until the await ends, which a caller's locals do.
  template <class F>
  awaitable<std::invoke_result_t<F&>> run(F& f) {
    using R = std::invoke_result_t<F&>;
    // Counted as work of the caller's loop, so that loop keeps running until the result is back.
    const auto own = co_await net::this_coro::executor;
    const auto caller = net::prefer(own, net::execution::outstanding_work.tracked);
    if constexpr (std::is_void_v<R>) {
      auto initiation = [this, caller, &f](auto handler) {
        net::post(ctx_, [f, handler = std::move(handler), caller]() mutable {
          std::exception_ptr ep;
          try {
            f();
          } catch (...) {
            ep = std::current_exception();
          }
          net::post(caller, [handler = std::move(handler), ep]() mutable { handler(ep); });
        });
      };
      co_await net::async_initiate<decltype(use_awaitable), void(std::exception_ptr)>(initiation, use_awaitable);
    } else {
      auto initiation = [this, caller, &f](auto handler) {
        net::post(ctx_, [f, handler = std::move(handler), caller]() mutable {
          std::exception_ptr ep;
          std::optional<R> r;
          try {
            r.emplace(f());
          } catch (...) {
            ep = std::current_exception();
          }
          net::post(caller, [handler = std::move(handler), ep, r = std::move(r)]() mutable { handler(ep, std::move(r)); });
        });
      };
      std::optional<R> out = co_await net::async_initiate<decltype(use_awaitable), void(std::exception_ptr, std::optional<R>)>(
          initiation, use_awaitable);
      co_return std::move(*out);
    }
  }

  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  static void* main(void* ctx) {
    static_cast<net::io_context*>(ctx)->run();
    return nullptr;
  }

  net::io_context ctx_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<pthread_t> threads_;
};

}  // namespace vorlen::relay
