// The meter and its two stores. The Redis store runs against a real redis-server on a loopback
// port of its own, started in a temporary folder with persistence off.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config.h"
#include "meter.h"
#include "meter_store.h"

using namespace vorlen::relay;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/relay-meter-XXXXXX";
  return mkdtemp(tmpl);
}

uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A redis-server of the test's own.
class RedisServer {
 public:
  RedisServer() : dir_(temp_dir()), port_(free_port()) { start(); }
  ~RedisServer() {
    stop();
    fs::remove_all(dir_);
  }
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string log = dir_ + "/redis.log";
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", dir_.c_str(), "--logfile", log.c_str(), nullptr);
      _exit(127);
    }
    // ready once it answers
    for (int i = 0; i < 200; ++i) {
      try {
        open_redis_store(url(), "probe:", 1);
        return;
      } catch (const StoreError&) {
        std::this_thread::sleep_for(milliseconds(25));
      }
    }
    FAIL() << "redis-server did not start";
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  std::string dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

class Stores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    if (GetParam() == "redis") {
      redis_ = std::make_unique<RedisServer>();
      store_ = open_store(redis_->url(), "test:", 7);
    } else {
      store_ = open_store("sqlite:" + dir_ + "/meter.db", "", 7);
    }
  }
  void TearDown() override {
    store_.reset();
    redis_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<MeterStore> store_;
};

}  // namespace

TEST_P(Stores, CountAndChargeAsOneStep) {
  auto a = store_->admit("dev", "1.2.3.4", "2025-01-01", 600, 60);
  EXPECT_EQ(a.device_hits, 1);
  EXPECT_EQ(a.address_hits, 1);
  EXPECT_EQ(a.tokens_today, 0);
  a = store_->admit("dev", "5.6.7.8", "2025-01-01", 600, 60);
  EXPECT_EQ(a.device_hits, 2);
  EXPECT_EQ(a.address_hits, 1);
  EXPECT_EQ(store_->admit("dev", "1.2.3.4", "2025-01-01", 660, 60).device_hits, 1) << "a new window";
  EXPECT_EQ(store_->charge("dev", "2025-01-01", 150), 150);
  EXPECT_EQ(store_->charge("dev", "2025-01-01", 50), 200);
  EXPECT_EQ(store_->tokens("dev", "2025-01-01"), 200);
  EXPECT_EQ(store_->tokens("dev", "2025-01-02"), 0);
  EXPECT_EQ(store_->tokens("other", "2025-01-01"), 0);
  EXPECT_EQ(store_->admit("dev", "1.2.3.4", "2025-01-01", 660, 60).tokens_today, 200);
}

TEST_P(Stores, ConcurrentChargesAllCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i) store_->charge("dev", "2025-01-01", 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_->tokens("dev", "2025-01-01"), 4 * 200 * 3);
}

INSTANTIATE_TEST_SUITE_P(Meter, Stores, ::testing::Values("sqlite", "redis"));

TEST(SqliteStore, CountersSurviveReopeningAndPrune) {
  const std::string dir = temp_dir();
  {
    auto s = open_store("sqlite:" + dir + "/m.db", "", 7);
    s->charge("dev", "2025-01-01", 10);
    s->charge("dev", "2025-01-09", 20);
    s->admit("dev", "a", "2025-01-09", 60, 60);
  }
  auto s = open_store("sqlite://" + dir + "/m.db", "", 7);
  EXPECT_EQ(s->tokens("dev", "2025-01-01"), 10);
  s->prune(120, "2025-01-02");
  EXPECT_EQ(s->tokens("dev", "2025-01-01"), 0);
  EXPECT_EQ(s->tokens("dev", "2025-01-09"), 20);
  EXPECT_EQ(s->admit("dev", "a", "2025-01-09", 60, 60).device_hits, 1) << "the old window was forgotten";
  fs::remove_all(dir);
}

TEST(RedisStore, AnOutageFailsCallsAndRecovers) {
  RedisServer redis;
  auto s = open_store(redis.url(), "t:", 7);
  s->charge("dev", "d", 5);
  redis.stop();
  EXPECT_THROW(s->charge("dev", "d", 5), StoreError);
  EXPECT_THROW(s->tokens("dev", "d"), StoreError);
  redis.start();
  EXPECT_EQ(s->charge("dev", "d", 7), 7) << "the restarted server kept nothing, and the store reconnected";
}

TEST(RedisStore, ABadAddressFailsAtOnce) {
  EXPECT_THROW(open_store("redis://127.0.0.1:" + std::to_string(free_port()), "p:", 1), StoreError);
  EXPECT_THROW(open_store("redis://127.0.0.1:notaport", "p:", 1), StoreError);
}

TEST(Meter, RatesThenTheDailyCap) {
  const std::string dir = temp_dir();
  auto store = open_store("sqlite:" + dir + "/m.db", "", 7);
  Meter meter(*store, MeterLimits{1000, 3, 5});
  use_time_zone("UTC");
  const SystemTime t = SystemTime{} + seconds(1735689600);  // 2025-01-01T00:00:00Z
  for (int i = 0; i < 3; ++i) EXPECT_EQ(meter.admit("d1", "a", true, t).verdict, Verdict::admitted);
  const Decision fourth = meter.admit("d1", "a", true, t + seconds(15));
  EXPECT_EQ(fourth.verdict, Verdict::device_rate);
  EXPECT_EQ(fourth.retry_after, 45);
  EXPECT_EQ(meter.admit("d2", "a", true, t).verdict, Verdict::admitted) << "the 5th from one address";
  EXPECT_EQ(meter.admit("d2", "a", true, t).verdict, Verdict::address_rate) << "the 6th from one address";
  EXPECT_EQ(meter.admit("d3", "b", true, t + seconds(60)).verdict, Verdict::admitted);
  meter.charge("d3", day_key(t), 1000);
  const Decision capped = meter.admit("d3", "b", true, t + seconds(120));
  EXPECT_EQ(capped.verdict, Verdict::cap_exhausted);
  EXPECT_EQ(capped.retry_after, 86400 - 120);
  EXPECT_EQ(meter.admit("d3", "b", false, t + seconds(180)).verdict, Verdict::admitted) << "a fetch spends no tokens";
  EXPECT_EQ(meter.admit("d3", "b", true, t + hours(24)).verdict, Verdict::admitted) << "a new day";
  fs::remove_all(dir);
}

TEST(Meter, DaysEndAtMidnightInTheConfiguredZone) {
  const SystemTime utc_16h = SystemTime{} + seconds(1735689600 + 16 * 3600);  // 2025-01-01T16:00Z
  use_time_zone("UTC");
  EXPECT_EQ(day_key(utc_16h), "2025-01-01");
  EXPECT_EQ(seconds_to_midnight(utc_16h), 8 * 3600);
  use_time_zone("Asia/Shanghai");
  EXPECT_EQ(day_key(utc_16h), "2025-01-02") << "midnight in Shanghai is 16:00 UTC";
  EXPECT_EQ(seconds_to_midnight(utc_16h), 24 * 3600);
  use_time_zone("America/New_York");
  EXPECT_EQ(day_key(utc_16h), "2025-01-01");
  EXPECT_THROW(use_time_zone("Mars/Olympus"), ConfigError);
  EXPECT_THROW(use_time_zone("../../etc/passwd"), ConfigError);
  use_time_zone("UTC");
}
