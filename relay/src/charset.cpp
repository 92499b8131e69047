/*
 * Works out which character set a fetched body uses and converts the body to UTF-8 through iconv.
 * detect_charset checks a byte-order mark first, then the HTTP label, then, for HTML, a meta tag
 * in the first 4096 bytes. Each label goes through canonical_charset, which folds known aliases
 * and otherwise accepts a name only when iconv can open a converter from it. A body with no usable
 * label is read as UTF-8 when valid_utf8 accepts it, else as GB18030. to_utf8 decodes with the
 * chosen name and replaces what it cannot decode.
 */
#include "charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace vorlen::relay {
namespace {

// Strips blanks and quotes from both ends and semicolons from the end, then lowercases ASCII only,
// so ` "UTF-8"; ` becomes `utf-8`.
std::string lower_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"' || s.back() == '\'' || s.back() == ';')) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Finds the charset of a <meta charset=...> or <meta http-equiv content="...; charset=...">
// in the head of a page, the way browsers pre-scan before parsing.
std::string meta_charset(std::string_view head) {
  std::string low = lower_trim(head.substr(0, 4096));
  size_t at = 0;
  while ((at = low.find("<meta", at)) != std::string::npos) {
    const size_t end = low.find('>', at);
    if (end == std::string::npos) break;
    const std::string_view tag(low.data() + at, end - at);
    if (auto c = tag.find("charset"); c != std::string_view::npos) {
      // Skips the seven letters of charset, then spaces or equals signs and one opening quote; the
      // value ends at a quote, semicolon, space or slash, so `content="text/html; charset=gbk"`
      // yields `gbk`.
      size_t v = c + 7;
      while (v < tag.size() && (tag[v] == ' ' || tag[v] == '=')) ++v;
      if (v < tag.size() && (tag[v] == '"' || tag[v] == '\'')) ++v;
      size_t e = v;
      while (e < tag.size() && tag[e] != '"' && tag[e] != '\'' && tag[e] != ';' && tag[e] != ' ' && tag[e] != '/') ++e;
      if (e > v) return std::string(tag.substr(v, e - v));
    }
    at = end;
  }
  return {};
}

}  // namespace

std::string media_type(std::string_view content_type) {
  return lower_trim(content_type.substr(0, content_type.find(';')));
}

std::string content_type_param(std::string_view content_type, std::string_view name) {
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const size_t next = content_type.find(';', at + 1);
    const std::string_view part = content_type.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && lower_trim(part.substr(0, eq)) == name) return lower_trim(part.substr(eq + 1));
    at = next;
  }
  return {};
}

std::string canonical_charset(std::string_view label) {
  const std::string l = lower_trim(label);
  static const std::array<std::pair<std::string_view, std::string_view>, 30> aliases{{
      {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
      {"gbk", "GB18030"}, {"gb2312", "GB18030"}, {"gb18030", "GB18030"}, {"x-gbk", "GB18030"},
      {"chinese", "GB18030"}, {"csgb2312", "GB18030"}, {"iso-ir-58", "GB18030"}, {"gb_2312-80", "GB18030"},
      {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"}, {"x-x-big5", "BIG5-HKSCS"},
      {"shift_jis", "CP932"}, {"sjis", "CP932"}, {"windows-31j", "CP932"}, {"ms932", "CP932"},
      {"euc-jp", "EUC-JP"}, {"euc-kr", "CP949"}, {"ks_c_5601-1987", "CP949"},
      {"iso-8859-1", "CP1252"}, {"latin1", "CP1252"}, {"us-ascii", "CP1252"}, {"ascii", "CP1252"},
      {"windows-1252", "CP1252"}, {"utf-16le", "UTF-16LE"}, {"utf-16be", "UTF-16BE"}, {"utf-16", "UTF-16LE"},
  }};
  for (const auto& [alias, name] : aliases) {
    if (l == alias) return std::string(name);
  }
  // A label outside the table that is longer than 40 characters is refused before iconv is asked.
  if (l.empty() || l.size() > 40) return {};
  // Anything else iconv knows by its own name (windows-1251, koi8-r, iso-8859-2, ...).
  std::string upper = l;
  for (auto& c : upper) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  iconv_t cd = iconv_open("UTF-8", upper.c_str());
  // iconv_open returns (iconv_t)-1 for a name it does not know; the converter is only a probe and
  // is closed at once.
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  iconv_close(cd);
  return upper;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte sets the length, 110xxxxx two, 1110xxxx three, 11110xxx four; a stray
    // continuation byte or a byte of 0xF8 and above fails.
    if ((c >> 5) == 6) { len = 2; cp = c & 0x1f; }
    else if ((c >> 4) == 14) { len = 3; cp = c & 0x0f; }
    else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0 in two bytes
    // and fails; ED A0 80 decodes to U+D800 and fails.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string detect_charset(std::string_view header_charset, std::string_view body, bool html) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return "UTF-8";
  if (body.substr(0, 2) == "\xFF\xFE") return "UTF-16LE";
  if (body.substr(0, 2) == "\xFE\xFF") return "UTF-16BE";
  if (std::string c = canonical_charset(header_charset); !c.empty()) return c;
  if (html) {
    std::string c = canonical_charset(meta_charset(body));
    // A page cannot declare UTF-16 from inside itself: its bytes were read as ASCII to find this.
    if (c.rfind("UTF-16", 0) == 0) c = "UTF-8";
    if (!c.empty()) return c;
  }
  return valid_utf8(body) ? "UTF-8" : "GB18030";
}

std::string to_utf8(std::string_view body, const std::string& charset) {
  if (charset == "UTF-8" && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if ((charset == "UTF-16LE" && body.substr(0, 2) == "\xFF\xFE") || (charset == "UTF-16BE" && body.substr(0, 2) == "\xFE\xFF")) {
    body.remove_prefix(2);
  }
  // Valid UTF-8 is copied as it is, without iconv.
  if (charset == "UTF-8" && valid_utf8(body)) return std::string(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // An unknown charset falls back to a UTF-8 to UTF-8 converter, so invalid sequences still reach
  // the replacement below.
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "UTF-8");
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char buf[16384];
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // iconv moves in and o past what it converted; -1 with E2BIG means the 16 KB buffer filled, so
    // it is drained and conversion resumes where it stopped.
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An undecodable or cut-off sequence: mark it and go on after its first byte.
    out.append(kReplacement);
    ++in;
    --in_left;
    // Resets the converter's state after the skipped byte, so the next sequence starts fresh.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  // A call with no input writes any closing shift sequence that a stateful charset needs.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<size_t>(o - buf));
  iconv_close(cd);
  return out;
}

}  // namespace vorlen::relay
