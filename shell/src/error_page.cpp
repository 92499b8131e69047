/*
 * Builds the fallback page as one self-contained HTML string. Every piece of text goes through
 * escape, each bilingual text becomes a zh and an en span, and the inline style sheet lays them
 * out. The order is fixed: title, heading, paragraphs in vector order, then the single action
 * link.
 */
#include "error_page.h"

namespace vorlen {

namespace {

// Replaces the five characters HTML treats as markup or quoting, so a<b & "c" becomes a&lt;b &amp;
// &quot;c&quot;. The same function serves both element text and the double-quoted href.
std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The app's colours, without its style sheets: this page must not depend on the embedded ones.
constexpr const char* kStyle = R"(
:root { color-scheme: light dark; --bg: #F7F7F5; --card: #FFFFFF; --text: #1D1D1F; --text-2: #6E6E73;
  --line: rgba(0,0,0,.07); --accent: #D97757; }
@media (prefers-color-scheme: dark) { :root { --bg: #17171A; --card: #1F1F23; --text: #F2F2F4;
  --text-2: #A0A0A8; --line: rgba(255,255,255,.08); } }
html, body { height: 100%; margin: 0; }
body { display: grid; place-items: center; background: var(--bg); color: var(--text);
  font: 15px/1.65 system-ui, "Noto Sans CJK SC", sans-serif; }
main { max-width: 34rem; margin: 24px; padding: 28px 32px; background: var(--card);
  border: 1px solid var(--line); border-radius: 14px; }
h1 { margin: 0 0 12px; font-size: 19px; font-weight: 650; }
h1 span { display: block; }
h1 span[lang="en"] { color: var(--text-2); font-size: 15px; font-weight: 500; }
p { margin: 0 0 10px; }
p span[lang="en"] { display: block; color: var(--text-2); }
.action { display: inline-block; margin-top: 10px; padding: 8px 20px; border-radius: 8px;
  background: var(--accent); color: #fff; text-decoration: none; font-weight: 600; }
.action:focus-visible { outline: 2px solid var(--accent); outline-offset: 3px; }
)";

// The lang attributes are what the style sheet's span[lang="en"] rules select, which puts the
// English text on its own line in the secondary colour.
std::string both(const Bilingual& text) {
  return "<span lang=\"zh\">" + escape(text.zh) + "</span><span lang=\"en\">" + escape(text.en) + "</span>";
}

}  // namespace

std::string render_error_page(const ErrorPage& page) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width\">";
  // Unlike the heading, the title joins both languages on one line with a middle dot, as the
  // button label below does.
  html += "<title>" + escape(page.heading.zh) + " · " + escape(page.heading.en) + "</title>";
  html += "<style>" + std::string(kStyle) + "</style></head>\n<body><main role=\"alert\">";
  html += "<h1>" + both(page.heading) + "</h1>";
  for (const Bilingual& paragraph : page.paragraphs) html += "<p>" + both(paragraph) + "</p>";
  html += "<a class=\"action\" role=\"button\" href=\"" + escape(page.action_uri) + "\">" +
          escape(page.action.zh) + " · " + escape(page.action.en) + "</a>";
  html += "</main></body></html>\n";
  return html;
}

}  // namespace vorlen
