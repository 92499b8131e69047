#pragma once
// Character sets of fetched pages: which one a page uses, and its text converted to UTF-8.
#include <string>
#include <string_view>

namespace vorlen::relay {

// "text/html; charset=GBK" -> "text/html"
std::string media_type(std::string_view content_type);
// The value of a Content-Type parameter ("charset"), unquoted, or empty.
std::string content_type_param(std::string_view content_type, std::string_view name);

// The iconv name for a charset label (WHATWG aliases folded: gbk and gb2312 read as GB18030,
// latin1 as windows-1252), or empty when the label is unknown.
std::string canonical_charset(std::string_view label);

// A byte-order mark, then the HTTP charset, then (for HTML) a <meta> in the first 4 KB; without
// any, UTF-8 when the bytes are valid UTF-8, else GB18030, the likeliest for this program's pages.
std::string detect_charset(std::string_view header_charset, std::string_view body, bool html);

// The body as UTF-8 (a BOM removed); bytes the charset cannot decode become U+FFFD.
std::string to_utf8(std::string_view body, const std::string& charset);

bool valid_utf8(std::string_view s);

}  // namespace vorlen::relay
