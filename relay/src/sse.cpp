/*
 * Watches an upstream server-sent-event stream as its bytes arrive: feed splits them into lines,
 * carrying an unfinished line in pending_, and line handles each "data:" payload. Each payload is
 * kept for payloads() until the kept total passes keep_limit_, "[DONE]" marks the end, and text
 * pieces are added to answer_ with their character count. A piece is first sought by a plain text
 * scan in quick_piece; only when that gives nothing is the chunk parsed as JSON, which is also
 * where the usage object is taken.
 */
#include "sse.h"

namespace vorlen::relay {
namespace {

// A line longer than this is no chat chunk; it is skipped rather than buffered without end.
constexpr size_t kMaxLine = 1 << 20;

// Also strips CR, so CRLF line ends leave nothing behind.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Counts UTF-8 code points by skipping continuation bytes (top bits 10): "é", two bytes, counts as
// 1.
int64_t count_chars(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Reads the JSON string that starts at s[at] (a quote), decoded to UTF-8.
std::optional<std::string> json_string(std::string_view s, size_t at, size_t* end) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  std::string out;
  // Encodes a code point as UTF-8: U+00E9 becomes 0xC3 0xA9, and U+1F600 becomes four bytes.
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  // Reads exactly four hex digits of either case starting at s[i]; too few or any other character
  // fails.
  auto hex4 = [&s](size_t i, uint32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  for (size_t i = at + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      *end = i + 1;
      return out;
    }
    // Raw control characters are not allowed inside a JSON string.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(i + 1, cp)) return std::nullopt;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u' || !hex4(i + 3, low) || low < 0xDC00 || low > 0xDFFF) {
            return std::nullopt;
          }
          // Steps past the low half's six characters; the loop's ++i then moves beyond its last
          // digit.
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::nullopt;
        }
        put(cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The input ended before the closing quote.
  return std::nullopt;
}

// The value of the only "key" of the chunk when it is a string (null reads as empty, a missing
// key too). Nothing when the key appears more than once or holds anything else.
std::optional<std::string> only_string(std::string_view s, std::string_view quoted_key) {
  // A plain text search: a second occurrence anywhere gives nothing, which leaves the chunk to the
  // full JSON parse.
  const size_t at = s.find(quoted_key);
  if (at == std::string_view::npos) return std::string();
  if (s.find(quoted_key, at + quoted_key.size()) != std::string_view::npos) return std::nullopt;
  size_t v = at + quoted_key.size();
  auto skip_space = [&] {
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t' || s[v] == '\r' || s[v] == '\n')) ++v;
  };
  skip_space();
  if (v >= s.size() || s[v] != ':') return std::nullopt;
  ++v;
  skip_space();
  if (s.compare(v, 4, "null") == 0) return std::string();
  size_t end = 0;
  return json_string(s, v, &end);
}

}  // namespace

std::optional<std::string> quick_piece(std::string_view payload) {
  // Chunks that mention usage skip the shortcut so that the parse picks up the usage; without
  // "choices" there is no text to find. Example: {"choices":[{"delta":{"content":"Hi"}}]} gives
  // "Hi" with no parse.
  if (payload.find("\"usage\"") != std::string_view::npos || payload.find("\"choices\"") == std::string_view::npos) {
    return std::nullopt;
  }
  auto content = only_string(payload, "\"content\"");
  // An unreadable "content" ends the shortcut here; "text" is tried only when content is empty,
  // null or absent.
  if (!content || !content->empty()) return content;
  return only_string(payload, "\"text\"");
}

// The view points into chunk and is valid only while chunk lives.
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

// A line split across calls is joined in pending_; an unfinished tail that would pass kMaxLine (1
// MiB) is dropped and keeping stops, since the kept list could no longer be complete.
void StreamWatch::feed(std::string_view bytes) {
  size_t from = 0;
  for (;;) {
    const size_t nl = bytes.find('\n', from);
    if (nl == std::string_view::npos) break;
    // With nothing pending the line is handled straight from the input, without a copy.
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
    // Each payload is counted at 8 bytes more than its size; with keep_limit_ 100 and payloads of
    // 42, the totals run 50, 100, 150, and the third frees all kept payloads and stops keeping for
    // good.
    kept_bytes_ += payload.size() + 8;
    if (kept_bytes_ > keep_limit_) {
      keeping_ = false;
      payloads_.clear();
      payloads_.shrink_to_fit();
    } else {
      payloads_.emplace_back(payload);
    }
  }
  // "[DONE]" is kept like any payload but never parsed.
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  // Only chunks that can carry text or usage are worth a look.
  if (payload.empty() || payload.front() != '{') return;
  if (const auto piece = quick_piece(payload)) {
    answer_.add(*piece);
    answer_chars_ += count_chars(*piece);
    return;
  }
  // Parses without exceptions: malformed JSON yields a discarded value and the line is skipped.
  const Json chunk = Json::parse(payload, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return;
  // Usage from a later chunk replaces an earlier one; a null usage leaves it as it was.
  if (const auto u = chunk.find("usage"); u != chunk.end() && !u->is_null()) usage_ = *u;
  const std::string_view piece = text_piece(chunk);
  if (!piece.empty()) {
    answer_.add(piece);
    answer_chars_ += count_chars(piece);
  }
}

std::optional<std::vector<std::string>> StreamWatch::payloads() const {
  // Nothing once keeping has stopped, so a caller never gets a partial list.
  if (!keeping_) return std::nullopt;
  return payloads_;
}

}  // namespace vorlen::relay
