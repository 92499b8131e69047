#pragma once
// Watches an upstream Server-Sent Events stream while its bytes pass through unchanged: the last
// usage object, an estimate of the answer's tokens, and (for the answer cache) the data payloads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "tokens.h"

namespace vorlen::relay {

class StreamWatch {
 public:
  // Payloads are kept while their total stays within `keep_limit` bytes (0 keeps none).
  explicit StreamWatch(size_t keep_limit) : keep_limit_(keep_limit), keeping_(keep_limit > 0) {}

  void feed(std::string_view bytes);

  const std::optional<Json>& usage() const { return usage_; }
  int64_t answer_tokens() const { return answer_.tokens(); }
  int64_t answer_chars() const { return answer_chars_; }
  bool saw_done() const { return done_; }
  // Payloads in order ("[DONE]" included) when all of them fitted within the limit.
  std::optional<std::vector<std::string>> payloads() const;

 private:
  void line(std::string_view line);

  size_t keep_limit_;
  bool keeping_;
  size_t kept_bytes_ = 0;
  std::vector<std::string> payloads_;
  std::string pending_;
  std::optional<Json> usage_;
  TokenEstimate answer_;
  int64_t answer_chars_ = 0;
  bool done_ = false;
};

// The text piece of one chat-completion chunk: delta content, else the older `text`.
std::string_view text_piece(const Json& chunk);

// The same piece read straight from the chunk's text without building a JSON value, for the
// common shape of a streamed delta: empty when it carries none, nothing when the chunk is not
// plainly of that shape (the caller then parses it in full). Streams pass thousands of chunks a
// second through the relay; this keeps the per-piece work small.
std::optional<std::string> quick_piece(std::string_view payload);

}  // namespace vorlen::relay
