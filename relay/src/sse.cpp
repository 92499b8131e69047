#include "sse.h"

namespace vorlen::relay {
namespace {

// A line longer than this is no chat chunk; it is skipped rather than buffered without end.
constexpr size_t kMaxLine = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int64_t count_chars(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string_view text_piece(const Json& chunk) {
  if (!chunk.is_object()) return {};
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return {};
  const Json& first = (*choices)[0];
  if (!first.is_object()) return {};
  if (const auto delta = first.find("delta"); delta != first.end() && delta->is_object()) {
    if (const auto c = delta->find("content"); c != delta->end() && c->is_string()) {
      const auto& s = c->get_ref<const std::string&>();
      if (!s.empty()) return s;
    }
  }
  if (const auto t = first.find("text"); t != first.end() && t->is_string()) {
    return t->get_ref<const std::string&>();
  }
  return {};
}

void StreamWatch::feed(std::string_view bytes) {
  size_t from = 0;
  for (;;) {
    const size_t nl = bytes.find('\n', from);
    if (nl == std::string_view::npos) break;
    if (pending_.empty()) {
      line(bytes.substr(from, nl - from));
    } else {
      pending_.append(bytes.substr(from, nl - from));
      line(pending_);
      pending_.clear();
    }
    from = nl + 1;
  }
  if (from < bytes.size()) {
    if (pending_.size() + (bytes.size() - from) > kMaxLine) {
      pending_.clear();
      keeping_ = false;
    } else {
      pending_.append(bytes.substr(from));
    }
  }
}

void StreamWatch::line(std::string_view raw) {
  const std::string_view l = trim(raw);
  if (l.substr(0, 5) != "data:") return;
  const std::string_view payload = trim(l.substr(5));
  if (keeping_) {
    kept_bytes_ += payload.size() + 8;
    if (kept_bytes_ > keep_limit_) {
      keeping_ = false;
      payloads_.clear();
      payloads_.shrink_to_fit();
    } else {
      payloads_.emplace_back(payload);
    }
  }
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  // Only chunks that can carry text or usage are worth a parse.
  if (payload.empty() || payload.front() != '{') return;
  const Json chunk = Json::parse(payload, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return;
  if (const auto u = chunk.find("usage"); u != chunk.end() && !u->is_null()) usage_ = *u;
  const std::string_view piece = text_piece(chunk);
  if (!piece.empty()) {
    answer_.add(piece);
    answer_chars_ += count_chars(piece);
  }
}

std::optional<std::vector<std::string>> StreamWatch::payloads() const {
  if (!keeping_) return std::nullopt;
  return payloads_;
}

}  // namespace vorlen::relay
