/*
 * Builds cache keys and replayable event streams for chat answers, and keeps answers in a store
 * bounded by bytes and by age. A hash map from key to Entry holds each shared body, its expiry and
 * an iterator into a recency list whose front is the most recently used key. drop is the one place
 * an entry leaves both structures and the byte count. Every public member takes one mutex, but get
 * and put first return at once when the cache is disabled.
 */
#include "answer_cache.h"

#include <openssl/sha.h>

namespace vorlen::relay {

// Serializing the four values as one JSON array keeps them apart, so requests share a key only
// when all four match; the 32-byte digest becomes 64 lowercase hex characters, high nibble first,
// so byte 0xA7 gives "a7".
std::string cache_key(const std::string& model, const Json& messages, double temperature,
                      int64_t max_tokens) {
  // Canonical text of exactly what reaches the upstream, hashed so keys stay small.
  const Json parts = Json::array({model, messages, temperature, max_tokens});
  const std::string text = to_text(parts);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string replay_body(const std::vector<std::string>& payloads, const Json& usage) {
  std::string out;
  bool usage_seen = false;
  auto event = [&out](const std::string& payload) {
    out += "data: ";
    out += payload;
    out += "\n\n";
  };
  for (const auto& p : payloads) {
    if (p == "[DONE]") continue;  // sent once, at the end
    // The substring test spares a JSON parse for chunks that cannot carry usage; a chunk that
    // fails to parse, or whose usage is not an object, is sent unchanged.
    if (p.find("\"usage\"") != std::string::npos) {
      Json chunk = Json::parse(p, nullptr, false);
      if (chunk.is_object() && chunk.contains("usage") && chunk["usage"].is_object()) {
        chunk["usage"]["cached"] = true;
        usage_seen = true;
        event(to_text(chunk));
        continue;
      }
    }
    event(p);
  }
  if (!usage_seen) {
    Json u = usage.is_object() ? usage : Json::object();
    u["cached"] = true;
    event(to_text(Json{{"choices", Json::array()}, {"usage", u}}));
  }
  event("[DONE]");
  return out;
}

AnswerCache::AnswerCache(std::chrono::seconds ttl, size_t max_bytes) : ttl_(ttl), max_bytes_(max_bytes) {}

void AnswerCache::drop(std::unordered_map<std::string, Entry>::iterator it) {
  // Subtracts the same body-plus-key size that put added; the list node goes before the map entry
  // because the entry holds its iterator.
  bytes_ -= it->second.body->size() + it->first.size();
  lru_.erase(it->second.order);
  entries_.erase(it);
}

std::shared_ptr<const std::string> AnswerCache::get(const std::string& key, Clock::time_point now) {
  if (!enabled()) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.expires <= now) {
    drop(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second.order);
  return it->second.body;
}

void AnswerCache::put(const std::string& key, std::string body, Clock::time_point now) {
  if (!enabled()) return;
  const size_t size = body.size() + key.size();
  // With max_bytes_ of 1,000,000, an answer plus key over 250,000 bytes is not stored.
  if (size > max_bytes_ / 4) return;  // one answer may not push out most of the others
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) drop(it);
  // Expired entries go first, then the least recently used, until the new one fits.
  if (bytes_ + size > max_bytes_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->second.expires <= now) drop(it);
      it = next;
    }
  }
  while (bytes_ + size > max_bytes_ && !lru_.empty()) drop(entries_.find(lru_.back()));
  lru_.push_front(key);
  entries_.emplace(key, Entry{std::make_shared<const std::string>(std::move(body)), now + ttl_, lru_.begin()});
  bytes_ += size;
}

size_t AnswerCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t AnswerCache::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vorlen::relay
