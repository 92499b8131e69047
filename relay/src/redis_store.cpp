// Metering state in Redis, for several relays behind one load balancer: each operation is one
// Lua script, so counters stay atomic across instances. A lost connection fails the call with
// a StoreError and is opened again by the next call, so a Redis restart costs only the calls
// made while it was away.
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <memory>
#include <mutex>
#include <vector>

#include "meter_store.h"
#include "url.h"

namespace vorlen::relay {
namespace {

// Deleters, so hiredis contexts and replies are freed with hiredis's own functions when their
// unique_ptr goes.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// KEYS are the device's window counter, the address's window counter and the device's token key;
// ARGV[1] is the counters' lifetime. The expiry is set only by the first INCR, so later requests
// do not push it back, and a missing token key reads as 0.
constexpr const char* kAdmitScript =
    "local d = redis.call('INCR', KEYS[1]) if d == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
    "local a = redis.call('INCR', KEYS[2]) if a == 1 then redis.call('EXPIRE', KEYS[2], ARGV[1]) end "
    "local t = tonumber(redis.call('GET', KEYS[3]) or '0') "
    "return {d, a, t}";
// Each charge renews the lifetime, so a day's total lives at least retention_seconds_ after the
// last charge to it.
constexpr const char* kChargeScript =
    "local v = redis.call('INCRBY', KEYS[1], ARGV[1]) redis.call('EXPIRE', KEYS[1], ARGV[2]) return v";

// Defaults for the parts a URL leaves out: the local host, port 6379, database 0 and no
// credentials.
struct Target {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user, password;
  int db = 0;
};

Target parse_target(const std::string& url) {
  if (url.rfind("redis://", 0) != 0) throw StoreError("redis: the address must start with redis://");
  std::string rest = url.substr(8);
  Target t;
  // rfind takes the last '@', so a password that holds an '@' still splits from the host at the
  // right place.
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = cred.find(':');
    t.user = percent_decode(cred.substr(0, colon));
    if (colon != std::string::npos) t.password = percent_decode(cred.substr(colon + 1));
    // A credential with no colon is a bare password, so the lone part moves from user to password
    // and user stays empty.
    if (colon == std::string::npos) std::swap(t.user, t.password);  // redis://secret@host
  }
  // The database follows the first slash; an empty one, as in "host:6379/", keeps database 0.
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    const std::string db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      try {
        t.db = std::stoi(db);
      } catch (...) {
        throw StoreError("redis: the database number is not a number: " + db);
      }
    }
  }
  // A bracketed IPv6 literal: the host is what lies between the brackets, and only a colon right
  // after ']' gives a port.
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw StoreError("redis: unclosed [ in the address");
    t.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] == ':') t.port = std::stoi(rest.substr(1));
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    t.host = rest.substr(0, colon);
    try {
      t.port = std::stoi(rest.substr(colon + 1));
    } catch (...) {
      throw StoreError("redis: the port is not a number");
    }
  } else if (!rest.empty()) {
    t.host = rest;
  }
  return t;
}

class RedisStore final : public MeterStore {
 public:
  // Retention in seconds: 7 days gives 604800.
  RedisStore(const std::string& url, std::string prefix, int retention_days)
      : target_(parse_target(url)), prefix_(std::move(prefix)), retention_seconds_(int64_t{retention_days} * 86400) {
    // Fail at start when Redis is not there at all: a typo should not wait for the first request.
    release(acquire());
  }

  Admission admit(const std::string& device, const std::string& address, const std::string& day, int64_t window,
                  int window_seconds) override {
    const std::string w = std::to_string(window);
    // The window keys carry the window start, so each window starts with fresh counters. "3" is
    // the number of KEYS, and a lifetime of twice the window (120 s for 60 s windows) keeps a
    // counter alive through its own window.
    const std::vector<std::string> args{"EVAL", kAdmitScript, "3",
                                        prefix_ + "hits:d:" + device + ":" + w,
                                        prefix_ + "hits:a:" + address + ":" + w,
                                        tokens_key(device, day),
                                        std::to_string(window_seconds * 2)};
    Reply r = run(args);
    // The script returns three integers; any other shape is refused.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) throw StoreError("redis: unexpected answer to admit");
    Admission a;
    a.device_hits = r->element[0]->integer;
    a.address_hits = r->element[1]->integer;
    a.tokens_today = r->element[2]->integer;
    return a;
  }

  int64_t charge(const std::string& device, const std::string& day, int64_t tokens) override {
    Reply r = run({"EVAL", kChargeScript, "1", tokens_key(device, day), std::to_string(tokens),
                   std::to_string(retention_seconds_)});
    if (r->type != REDIS_REPLY_INTEGER) throw StoreError("redis: unexpected answer to charge");
    return r->integer;
  }

  int64_t tokens(const std::string& device, const std::string& day) override {
    Reply r = run({"GET", tokens_key(device, day)});
    if (r->type == REDIS_REPLY_NIL) return 0;
    if (r->type != REDIS_REPLY_STRING) throw StoreError("redis: unexpected answer to get");
    // Redis keeps INCRBY totals as decimal strings, so GET returns text that stoll parses.
    return std::stoll(std::string(r->str, r->len));
  }

  void prune(int64_t, const std::string&) override {}  // keys expire by themselves

  std::string describe() const override {
    // A colon in the host means an IPv6 literal, which goes back in brackets so the port stays
    // unambiguous; user and password are left out.
    const bool v6 = target_.host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + target_.host + "]" : target_.host) + ":" + std::to_string(target_.port) + "/" +
           std::to_string(target_.db);
  }

 private:
  std::string tokens_key(const std::string& device, const std::string& day) const {
    // The day comes before the device, so all keys of one day share a prefix.
    return prefix_ + "tokens:" + day + ":" + device;
  }

  Context connect() {
    // Two seconds to connect and, through redisSetTimeout, for every later read and write, so a
    // stalled server fails the call instead of holding a worker.
    timeval tv{2, 0};
    Context c(redisConnectWithTimeout(target_.host.c_str(), target_.port, tv));
    if (!c) throw StoreError("redis: out of memory");
    if (c->err) throw StoreError(std::string("redis: cannot connect to ") + describe() + ": " + c->errstr);
    redisSetTimeout(c.get(), tv);
    if (!target_.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      // AUTH carries a user name only when the URL gave one.
      if (!target_.user.empty()) auth.push_back(target_.user);
      auth.push_back(target_.password);
      command(c.get(), auth);
    }
    if (target_.db != 0) command(c.get(), {"SELECT", std::to_string(target_.db)});
    return c;
  }

  static Reply command(redisContext* c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Passes explicit lengths, so an argument may hold any bytes, the spaces of the Lua scripts
    // included.
    Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
    // A null reply means the connection failed; the context's error string says how, and hiredis's
    // "connection lost" stands in when it is empty.
    if (!r) throw StoreError(std::string("redis: ") + (c->errstr[0] ? c->errstr : "connection lost"));
    // A Redis error reply, such as a rejected password or a script error, becomes a StoreError
    // that carries the server's text.
    if (r->type == REDIS_REPLY_ERROR) throw StoreError("redis: " + std::string(r->str, r->len));
    return r;
  }

  // Reuses the most recently released idle connection; only when none is idle does it connect,
  // outside the lock, so a slow connect does not hold up other threads.
  Context acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Context c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return connect();
  }

  void release(Context c) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }

  Reply run(const std::vector<std::string>& args) {
    Context c = acquire();
    Reply r = command(c.get(), args);  // a failure drops the connection with `c`
    // A context that has seen an I/O error is not pooled again and is freed on return, so the next
    // call connects afresh.
    if (c->err) return r;
    release(std::move(c));
    return r;
  }

  Target target_;
  std::string prefix_;
  int64_t retention_seconds_;
  std::mutex mutex_;
  // Idle connections; each is used by one thread at a time, between acquire and release.
  std::vector<Context> idle_;
};

}  // namespace

std::unique_ptr<MeterStore> open_redis_store(const std::string& url, const std::string& prefix, int retention_days) {
  return std::make_unique<RedisStore>(url, prefix, retention_days);
}

std::unique_ptr<MeterStore> open_store(const std::string& where, const std::string& redis_prefix, int retention_days) {
  if (where.rfind("redis://", 0) == 0) return open_redis_store(where, redis_prefix, retention_days);
  if (where.rfind("sqlite:", 0) == 0) {
    std::string path = where.substr(7);
    if (path.rfind("//", 0) == 0) path = path.substr(2);  // sqlite:///var/lib/... as well as sqlite:/var/lib/...
    if (path.empty()) throw StoreError("sqlite: no file named");
    return open_sqlite_store(path);
  }
  throw StoreError("store must be sqlite:PATH or redis://host:port");
}

}  // namespace vorlen::relay
