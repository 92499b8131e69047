// Relay benchmark: 500 concurrent streamed chats through the real vorlen-relay from a fake
// upstream on loopback that streams 200 deltas over 10 s each, against the same clients talking
// to the fake upstream directly (the baseline, measured in the same run). Prints completeness
// and byte-exactness, the added latency per delta (p50/p99), the relay's peak RSS above idle per
// open stream and its thread count, and /v1/health throughput against the fake's own health.
//
//   cmake --build <build> --target relay_bench && <build>/relay/relay_bench
//   environment: BENCH_STREAMS (500), BENCH_DELTAS (200), BENCH_SECONDS (10), BENCH_RELAY_THREADS
//   (2), BENCH_RELAY_WORKERS (2), VORLEN_RELAY (the binary)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

using namespace vorlen::relay;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// An unset or empty variable gives the fallback. Any other value goes through atoi, so non-numeric
// text becomes 0.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// These are read once at start-up and shared by the fake upstream and the clients, so both sides
// agree on how many deltas make a complete stream.
const int kStreams = env_int("BENCH_STREAMS", 500);
const int kDeltas = env_int("BENCH_DELTAS", 200);
const int kSeconds = env_int("BENCH_SECONDS", 10);

// Both the fake upstream and the clients run in this process and read this same clock, so
// subtracting a written timestamp from a read timestamp gives the transit time.
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Each byte is XORed in and then multiplied, so the result depends on the order of the bytes. Two
// streams hash equal only if their bytes match exactly, in the same order.
uint64_t fnv(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
// Both the upstream and the clients start their hashes from this value, so their results can be
// compared.
constexpr uint64_t kFnvStart = 1469598103934665603ull;

// ---------------------------------------------------------------------------------------------
// The fake upstream: a chat stream of kDeltas deltas, evenly spaced over kSeconds, each carrying
// the time it was written; and a constant health answer.

struct Upstream {
  // Sessions write to sent from the upstream's thread, while run_streams clears and reads it from
  // the main thread.
  std::mutex mutex;
  std::map<int, uint64_t> sent;  // stream id -> hash of the body it sent
};

// Serves one connection. Health requests get a fixed answer and the loop continues while the
// client keeps the connection alive. Any other request is treated as a chat: it is answered with
// one chunked event stream, after which the connection is closed.
awaitable<void> upstream_session(tcp::socket socket, Upstream& up, uint32_t seed) {
  beast::tcp_stream stream(std::move(socket));
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  // Seeding each session separately gives every stream its own start offset, while keeping the
  // sequence the same from run to run.
  std::mt19937 rng(seed);
  for (;;) {
    http::request<http::string_body> req;
    error_code ec;
    co_await http::async_read(stream, buffer, req, with_error(ec));
    if (ec) co_return;
    if (req.target().ends_with("/health")) {
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"ok":true,"model":"bench","device":{"todayTokens":0,"tokenCap":0}})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, with_error(ec));
      if (ec || !req.keep_alive()) co_return;
      continue;
    }
    const auto at = req.body().find("stream-");
    // The 7 skips the characters of "stream-". A body containing "stream-42" gives id 42, and a
    // body without the marker gives -1.
    const int id = at == std::string::npos ? -1 : std::atoi(req.body().c_str() + at + 7);
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "text/event-stream");
    head.chunked(true);
    // Keep-alive is turned off because the session returns after a single stream.
    head.keep_alive(false);
    // Only the header goes through the serializer. The chunks are written by hand afterwards, each
    // as soon as its timer fires.
    http::response_serializer<http::empty_body> sr{head};
    co_await http::async_write_header(stream, sr, with_error(ec));
    if (ec) co_return;
    uint64_t hash = kFnvStart;
    net::steady_timer timer(stream.get_executor());
    // The int64 arithmetic avoids overflow, since kSeconds times 10^9 exceeds 32 bits. With the
    // defaults, 10 × 10^9 / 200 = 50 000 000 ns, a 50 ms gap.
    const auto gap = std::chrono::nanoseconds(int64_t{kSeconds} * 1000000000 / kDeltas);
    // streams start at random points within one gap, as real ones do
    const auto start = Clock::now() + std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, gap.count())(rng));
    std::string piece;
    for (int i = 0; i < kDeltas && !ec; ++i) {
      // Every delta is scheduled at an absolute time measured from start, so a slow write does not
      // push back the deltas after it.
      timer.expires_at(start + gap * i);
      co_await timer.async_wait(with_error(ec));
      // Each event carries its index and the clock reading at write time after '@'. The client
      // parses that reading to measure latency. Only the event text is hashed, not the chunk
      // framing, matching the decoded body the client hashes.
      piece = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(i) + "@" + std::to_string(now_ns()) +
              " a delta of about the size a model sends \"}}]}\n\n";
      hash = fnv(hash, piece);
      const auto chunk = http::make_chunk(net::buffer(piece));
      co_await net::async_write(stream, chunk, with_error(ec));
    }
    // A stream that broke midway returns here without recording a hash, so it can never count as
    // byte-exact.
    if (ec) co_return;
    // The closing event has no "content" key, so the client does not count it as a delta, although
    // it does include it in the hash.
    piece = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":" + std::to_string(kDeltas) +
            ",\"total_tokens\":" + std::to_string(kDeltas + 10) + "}}\n\ndata: [DONE]\n\n";
    hash = fnv(hash, piece);
    const auto chunk = http::make_chunk(net::buffer(piece));
    co_await net::async_write(stream, chunk, with_error(ec));
    const auto last = http::make_chunk_last();
    co_await net::async_write(stream, last, with_error(ec));
    {
      // The hash is stored only after the final chunks have been written.
      std::lock_guard lock(up.mutex);
      up.sent[id] = hash;
    }
    co_return;
  }
}

// Accepts until the acceptor fails, for instance when upstream_io stops. Sessions receive seeds 1,
// 2, 3 and so on in the order they are accepted.
awaitable<void> upstream_accept(tcp::acceptor& acceptor, Upstream& up) {
  uint32_t seed = 1;
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(with_error(ec));
    if (ec) co_return;
    const auto executor = acceptor.get_executor();
    net::co_spawn(executor, upstream_session(std::move(socket), up, seed++), net::detached);
  }
}

// ---------------------------------------------------------------------------------------------
// The clients

struct Results {
  // The clients of a phase merge their per-stream figures here when they finish, under this mutex.
  std::mutex mutex;
  std::vector<int64_t> latencies_ns;
  std::map<int, uint64_t> received;
  int complete = 0;
  int failed = 0;
  std::string first_error;
};

// The user message carries "stream-<id>", so the fake upstream can file its hash under the same
// id. The body is read in pieces of up to 8 KB, every decoded byte is hashed, and lines are split
// on newlines; each line containing a content field adds one latency sample. The stream counts as
// complete only with no error and exactly kDeltas deltas.
awaitable<void> client_stream(tcp::endpoint target, int id, Results& results) {
  const auto executor = co_await net::this_coro::executor;
  beast::tcp_stream stream(executor);
  error_code ec;
  std::vector<int64_t> latencies;
  latencies.reserve(static_cast<size_t>(kDeltas));
  uint64_t hash = kFnvStart;
  int deltas = 0;
  std::string failure;
  co_await stream.async_connect(target, with_error(ec));
  if (!ec) {
    stream.socket().set_option(tcp::no_delay(true));
    http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
    req.set(http::field::host, "bench");
    req.set(http::field::content_type, "application/json");
    req.set("X-Device-Id", "bench-" + std::to_string(id));
    req.body() = R"({"messages":[{"role":"user","content":"stream-)" + std::to_string(id) +
                 R"("}],"stream":true,"stream_options":{"include_usage":true},"temperature":0.6,"max_tokens":3000})";
    req.prepare_payload();
    co_await http::async_write(stream, req, with_error(ec));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The body limit is raised to the maximum so that a long stream is never cut off by the parser's
  // default limit.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!ec) co_await http::async_read_header(stream, buffer, parser, with_error(ec));
  // A status other than 200 is recorded as the failure, and the read loop below is skipped.
  if (!ec && parser.get().result_int() != 200) failure = "status " + std::to_string(parser.get().result_int());
  std::array<char, 8192> piece;
  std::string line;
  while (!ec && failure.empty() && !parser.is_done()) {
    // Every read points the buffer body at piece again. Afterwards, body().size is the space left
    // unused, so the bytes received equal piece.size() minus that: for example, 8192 - 7900 = 292.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    co_await http::async_read_some(stream, buffer, parser, with_error(ec));
    // need_buffer only means piece is full, so it is cleared and the loop supplies fresh space.
    if (ec == http::error::need_buffer) ec = {};
    // One timestamp is taken per read, so all deltas that arrive in the same read share the same
    // receive time.
    const int64_t t = now_ns();
    const std::string_view got(piece.data(), piece.size() - parser.get().body().size);
    hash = fnv(hash, got);
    // A line that is split across two reads keeps accumulating in line until its newline arrives.
    // The blank lines between events contain no content marker and are dropped.
    for (char c : got) {
      if (c != '\n') {
        line += c;
        continue;
      }
      // "...content":"<i>@<ns> ..."
      const auto at = line.find("\"content\":\"");
      if (at != std::string::npos) {
        const auto mark = line.find('@', at);
        if (mark != std::string::npos) {
          // Latency is the receive time minus the write time parsed from after '@'; for instance,
          // 1 000 250 000 - 1 000 000 000 = 250 000 ns.
          latencies.push_back(t - std::atoll(line.c_str() + mark + 1));
          ++deltas;
        }
      }
      line.clear();
    }
  }
  if (ec && failure.empty()) failure = ec.message();
  std::lock_guard lock(results.mutex);
  if (failure.empty() && deltas == kDeltas) {
    ++results.complete;
    results.received[id] = hash;
  } else {
    ++results.failed;
    // Only the first failure is kept. It is either the error text or, when the stream ended
    // without an error, the number of deltas it delivered.
    if (results.first_error.empty()) results.first_error = failure.empty() ? std::to_string(deltas) + " deltas" : failure;
  }
  // Latency samples are kept even from streams that failed.
  results.latencies_ns.insert(results.latencies_ns.end(), latencies.begin(), latencies.end());
}

// nth_element reorders v in place. k is floor(p·n) capped at n - 1: with n = 100 000 and p = 0.99,
// k = 99 000. An empty vector gives 0.
int64_t percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// ---------------------------------------------------------------------------------------------
// The relay process

struct ProcStatus {
  long rss_kb = 0;
  long threads = 0;
};

// Reads the VmRSS line (in KB) and the Threads line from the process's status file. atol skips the
// spaces after each label. A field whose line is missing, for example because the process has
// exited, stays 0.
ProcStatus proc_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcStatus s;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

// CPU time (user + system) a process has used, in seconds.
double cpu_seconds(pid_t pid) {
  // The process name is enclosed in parentheses and may contain spaces or parentheses, so parsing
  // starts after the last ')'; the +2 skips the ") ". The stream then begins at the state field.
  // Skipping 11 fields lands on utime, which is followed by stime, both counted in clock ticks.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct RelayProcess {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Writes a configuration that points the relay at the fake upstream, sets its cache and limit
// settings to 0, and stores its meter database inside dir. The relay is started with listen port 0
// so the operating system picks the port. The parent reads the child's stdout up to its first
// newline and takes the digits after the last ':' as the port: for example, text ending in
// ":41234" gives 41234. The upstream port must already be known when this is called.
RelayProcess start_relay(const std::string& binary, const std::string& dir, uint16_t upstream_port, int threads, int workers) {
  const std::string conf = dir + "/relay.conf";
  std::ofstream(conf) << "upstream_url = http://127.0.0.1:" << upstream_port << "/v1\n"
                      << "model = bench\nstore = sqlite:" << dir << "/meter.db\n"
                      << "threads = " << threads << "\nworker_threads = " << workers << "\n"
                      << "cache_ttl = 0\ntoken_cap = 0\ndevice_rate = 0\naddress_rate = 0\nlog_requests = false\n"
                      << "upstream_idle_timeout = 60\n";
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout becomes the pipe's write end. If exec fails, the child exits with 127,
    // the pipe closes, and the parent's read returns 0, which throws.
    dup2(out[1], 1);
    close(out[0]);
    setenv("VORLEN_RELAY_UPSTREAM_KEY", "sk-bench", 1);
    execl(binary.c_str(), binary.c_str(), "--config", conf.c_str(), "--listen", "127.0.0.1:0", nullptr);
    _exit(127);
  }
  // The parent closes its copy of the write end. Otherwise the pipe would never report end-of-file
  // if the child died.
  close(out[1]);
  std::string text;
  char buf[256];
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("vorlen-relay did not start (" + binary + ")");
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  RelayProcess r;
  r.pid = pid;
  r.port = static_cast<uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1));
  return r;
}

// ---------------------------------------------------------------------------------------------

struct Phase {
  int64_t p50_us = 0, p99_us = 0, max_us = 0;
  int complete = 0, exact = 0;
  std::string first_error;
};

Phase run_streams(net::io_context& io, tcp::endpoint target, Upstream& up, const std::function<void()>& sampler_tick) {
  {
    std::lock_guard lock(up.mutex);
    up.sent.clear();
  }
  Results results;
  for (int i = 0; i < kStreams; ++i) net::co_spawn(io, client_stream(target, i, results), net::detached);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      sampler_tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // restart is required because io has already run to completion in the warm-up or an earlier
  // phase; without it, run would return immediately.
  io.restart();
  io.run();
  done = true;
  sampler.join();
  Phase p;
  p.complete = results.complete;
  p.first_error = results.first_error;
  {
    std::lock_guard lock(up.mutex);
    for (const auto& [id, h] : results.received) {
      auto it = up.sent.find(id);
      if (it != up.sent.end() && it->second == h) ++p.exact;
    }
  }
  p.p50_us = percentile(results.latencies_ns, 0.50) / 1000;
  p.p99_us = percentile(results.latencies_ns, 0.99) / 1000;
  p.max_us = results.latencies_ns.empty() ? 0 : *std::max_element(results.latencies_ns.begin(), results.latencies_ns.end()) / 1000;
  return p;
}

// Uses a single keep-alive connection and sends the same GET again and again until the deadline,
// counting only 200 answers. An error ends the loop for this client.
awaitable<void> health_client(tcp::endpoint target, Clock::time_point until, std::atomic<long>& count) {
  const auto executor = co_await net::this_coro::executor;
  beast::tcp_stream stream(executor);
  error_code ec;
  co_await stream.async_connect(target, with_error(ec));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, "/v1/health", 11};
  req.set(http::field::host, "bench");
  req.set("X-Device-Id", "bench-health");
  while (!ec && Clock::now() < until) {
    co_await http::async_write(stream, req, with_error(ec));
    http::response<http::string_body> res;
    if (!ec) co_await http::async_read(stream, buffer, res, with_error(ec));
    if (!ec && res.result_int() == 200) ++count;
  }
}

// Spawns 32 clients for 3 s, so the rate is the count divided by 3. The count is atomic and shared
// by all the clients.
double health_rate(net::io_context& io, tcp::endpoint target) {
  std::atomic<long> count{0};
  const auto seconds = 3;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < 32; ++i) net::co_spawn(io, health_client(target, until, count), net::detached);
  io.restart();
  io.run();
  return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE means a write to a closed socket returns an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  // Both ends of every stream in a phase live in this process, about 2 × kStreams sockets, so the
  // descriptor limit is raised to its hard maximum.
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const char* from_env = std::getenv("VORLEN_RELAY");
  // The binary is taken from the first argument if given, otherwise from VORLEN_RELAY, otherwise
  // from the path built in as VORLEN_RELAY_PATH.
  const std::string binary = argc > 1 ? argv[1] : from_env ? from_env : VORLEN_RELAY_PATH;
  const int relay_threads = env_int("BENCH_RELAY_THREADS", 2);
  const int relay_workers = env_int("BENCH_RELAY_WORKERS", 2);

  // The fake upstream runs on a thread of its own; the clients on the main thread.
  net::io_context upstream_io{1};
  Upstream up;
  // Port 0 lets the operating system choose a free port. The large backlog lets all the streams
  // connect at once without being refused.
  tcp::acceptor acceptor(upstream_io, {net::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(4096);
  net::co_spawn(upstream_io, upstream_accept(acceptor, up), net::detached);
  std::thread upstream_thread([&] { upstream_io.run(); });
  // The chosen port is read back after binding. start_relay writes it into the relay's
  // configuration.
  const tcp::endpoint upstream_at = acceptor.local_endpoint();

  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const RelayProcess relay = start_relay(binary, dir, upstream_at.port(), relay_threads, relay_workers);
  const tcp::endpoint relay_at(net::ip::make_address("127.0.0.1"), relay.port);

  std::printf("relay benchmark: %d streams x %d deltas over %d s, relay with %d network + %d worker threads\n",
              kStreams, kDeltas, kSeconds, relay_threads, relay_workers);
  std::printf("machine: %u cores (shared with other work while this runs)\n\n", std::thread::hardware_concurrency());

  // This single-threaded context runs every client phase on the main thread and is restarted for
  // each phase.
  net::io_context clients{1};
  // Warm-up: one short stream through the relay, then the idle figures.
  {
    // Stream id -1 reaches the upstream as "stream--1" and is parsed as -1. The warm-up results
    // are discarded.
    Results warm;
    net::co_spawn(clients, client_stream(relay_at, -1, warm), net::detached);
    clients.run();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The idle sample is taken after the warm-up and a pause, so it includes whatever the first
  // stream left allocated.
  const ProcStatus idle = proc_status(relay.pid);

  // This process's CPU time also includes the fake upstream's thread.
  const double bench_cpu0 = cpu_seconds(getpid());
  const Phase direct = run_streams(clients, upstream_at, up, [] {});
  const double bench_cpu_direct = cpu_seconds(getpid()) - bench_cpu0;
  const double relay_cpu0 = cpu_seconds(relay.pid);
  // The peak starts at the idle figures and only grows. The sampler thread updates it under
  // peak_mutex.
  ProcStatus peak = idle;
  std::mutex peak_mutex;
  const Phase relayed = run_streams(clients, relay_at, up, [&] {
    const ProcStatus s = proc_status(relay.pid);
    std::lock_guard lock(peak_mutex);
    peak.rss_kb = std::max(peak.rss_kb, s.rss_kb);
    peak.threads = std::max(peak.threads, s.threads);
  });

  const double relay_cpu = cpu_seconds(relay.pid) - relay_cpu0;
  double load = 0;
  // Reads only the first number in the file, the 1-minute load average.
  std::ifstream("/proc/loadavg") >> load;

  const double health_relay = health_rate(clients, relay_at);
  const double health_fake = health_rate(clients, upstream_at);

  std::printf("streams direct:   %d/%d complete, %d/%d byte-exact\n", direct.complete, kStreams, direct.exact, kStreams);
  std::printf("streams relayed:  %d/%d complete, %d/%d byte-exact%s%s\n", relayed.complete, kStreams, relayed.exact, kStreams,
              relayed.first_error.empty() ? "" : "; first failure: ", relayed.first_error.c_str());
  std::printf("latency per delta, upstream write -> client read:\n");
  std::printf("  direct   p50 %7.3f ms   p99 %7.3f ms   max %8.3f ms\n", direct.p50_us / 1000.0, direct.p99_us / 1000.0, direct.max_us / 1000.0);
  std::printf("  relayed  p50 %7.3f ms   p99 %7.3f ms   max %8.3f ms\n", relayed.p50_us / 1000.0, relayed.p99_us / 1000.0, relayed.max_us / 1000.0);
  std::printf("  added    p50 %7.3f ms   p99 %7.3f ms   (goal: added p99 <= 5 ms)\n", (relayed.p50_us - direct.p50_us) / 1000.0,
              (relayed.p99_us - direct.p99_us) / 1000.0);
  // Example: idle 8 000 KB and peak 28 000 KB over 500 streams give 40 KB per stream.
  const double per_stream = static_cast<double>(peak.rss_kb - idle.rss_kb) / kStreams;
  std::printf("relay memory: idle %ld KB, peak %ld KB, %.1f KB per open stream above idle (goal: <= 64 KB)\n", idle.rss_kb,
              peak.rss_kb, per_stream);
  // With the defaults, 500 × 200 = 100 000 deltas, so the relay's CPU time in µs is divided by
  // that number.
  const double deltas = static_cast<double>(kStreams) * kDeltas;
  std::printf("CPU: relay %.2f s for the relayed phase, %.1f us per delta; the bench itself %.2f s for the direct phase\n",
              relay_cpu, relay_cpu * 1e6 / deltas, bench_cpu_direct);
  std::printf("machine load average at the end of the streams: %.1f on %u cores\n", load, std::thread::hardware_concurrency());
  std::printf("relay threads: %ld at idle, %ld at peak (configured: %d network + %d worker)\n", idle.threads, peak.threads,
              relay_threads, relay_workers);
  std::printf("/v1/health: %.0f requests/s through the relay, %.0f/s from the fake upstream's constant answer (ratio %.2f), 32 keep-alive clients\n",
              health_relay, health_fake, health_fake > 0 ? health_relay / health_fake : 0.0);

  // The relay is waited for after SIGTERM so it does not remain as a zombie. Stopping upstream_io
  // ends its accept loop, which lets the thread be joined.
  kill(relay.pid, SIGTERM);
  int status = 0;
  waitpid(relay.pid, &status, 0);
  upstream_io.stop();
  upstream_thread.join();
  fs::remove_all(dir);
  // The exit status is 0 only if every relayed stream completed and was byte-exact and every
  // direct stream completed. Direct exactness is printed but not required.
  const bool ok = relayed.complete == kStreams && relayed.exact == kStreams && direct.complete == kStreams;
  return ok ? 0 : 1;
}
