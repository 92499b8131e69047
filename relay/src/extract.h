#pragma once
// The readable text of a page: parsed as a browser parses it (gumbo), scripts, styles,
// navigation, footers and the like dropped, the main content found, paragraph breaks kept.
#include <string>
#include <string_view>

namespace vorlen::relay {

struct Extracted {
  std::string title;
  std::string text;  // paragraphs separated by an empty line; empty when nothing is readable
};

Extracted extract_html(std::string_view utf8);
Extracted extract_plain(std::string_view utf8);

// Unicode characters in UTF-8 text.
size_t count_chars(std::string_view utf8);

}  // namespace vorlen::relay
