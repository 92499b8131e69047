#pragma once
// Boost.Asio and Beast, as every network module of the relay uses them.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vorlen::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
template <class T = void>
using awaitable = net::awaitable<T>;
using net::use_awaitable;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

inline auto with_error(error_code& ec) { return net::redirect_error(use_awaitable, ec); }

}  // namespace vorlen::relay
