/*
 * Turns a fetched page into a title and readable text. extract_html first cuts markup that nests
 * too deep, parses the rest with gumbo and takes the <title>. It then picks the element holding
 * the article and writes its text with paragraph breaks, falling back to the whole body when that
 * yields little. The walks share one dropped() test, so scripts, navigation and similar furniture
 * are skipped both in scoring and in output. extract_plain handles text pages, only normalising
 * line ends, trailing blanks and empty lines.
 */
#include "extract.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorlen::relay {
namespace {

// Nesting deeper than this is no article; the parser's own clean-up recurses per level, so such
// a page is cut where it gets that deep instead of being allowed to exhaust the stack.
constexpr int kMaxDepth = 4000;

using Node = const GumboNode;

// Template nodes count as elements, so their tag, attributes and children are read like any other
// element's.
bool is_element(Node* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }
GumboTag tag_of(Node* n) { return is_element(n) ? n->v.element.tag : GUMBO_TAG_UNKNOWN; }

// Null for non-elements and for absent attributes; a present attribute yields its value, which is
// how a bare "hidden" attribute counts in dropped().
const char* attr(Node* n, const char* name) {
  if (!is_element(n)) return nullptr;
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

bool is_dropped_tag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_NAV: case GUMBO_TAG_FOOTER: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FORM:
    case GUMBO_TAG_BUTTON: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_VIDEO: case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_MENU: case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE:
      return true;
    default:
      return false;
  }
}

// Block tags get a paragraph break before and after their text in write_text.
bool is_block(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_DD:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
    case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HR: case GUMBO_TAG_MAIN: case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_UL: case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
      return true;
    default:
      return false;
  }
}

// Class and id words that mark page furniture rather than content.
bool furniture_word(std::string_view w) {
  static constexpr std::array<std::string_view, 40> words{
      "nav", "navbar", "navigation", "menu", "menubar", "footer", "sidebar", "aside", "comment",
      "comments", "share", "sharing", "social", "breadcrumb", "breadcrumbs", "related", "advert",
      "advertisement", "ad", "ads", "adsbygoogle", "sponsor", "sponsored", "promo", "cookie",
      "cookies", "banner", "popup", "modal", "newsletter", "subscribe", "toolbar", "pagination",
      "pager", "skip", "masthead", "topbar", "disqus", "recommend", "hidden"};
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Splits the attribute on space, tab, '-' and '_', lowercases ASCII and matches whole words:
// "post-Sidebar" hits on "sidebar", while "adventure" does not match "ad".
bool furniture_name(const char* value) {
  if (!value) return false;
  std::string word;
  for (const char* p = value;; ++p) {
    const char c = *p;
    if (c == '\0' || c == ' ' || c == '-' || c == '_' || c == '\t') {
      if (!word.empty() && furniture_word(word)) return true;
      word.clear();
      if (c == '\0') break;
    } else {
      word += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
  }
  return false;
}

// Comments always go, and <header> survives only when keep_headers is set. body, html, main and
// article are never dropped for their attributes or names, so a class like "hidden-nav" on <main>
// cannot remove the article. Any other element goes with its whole subtree for a hidden attribute,
// aria-hidden="true", a furniture role, or a furniture word in class or id.
bool dropped(Node* n, bool keep_headers) {
  if (n->type == GUMBO_NODE_COMMENT) return true;
  if (!is_element(n)) return false;
  const GumboTag t = tag_of(n);
  if (is_dropped_tag(t)) return true;
  if (t == GUMBO_TAG_HEADER && !keep_headers) return true;
  if (t == GUMBO_TAG_BODY || t == GUMBO_TAG_HTML || t == GUMBO_TAG_MAIN || t == GUMBO_TAG_ARTICLE) return false;
  if (attr(n, "hidden")) return true;
  if (const char* a = attr(n, "aria-hidden"); a && std::strcmp(a, "true") == 0) return true;
  if (const char* role = attr(n, "role")) {
    static constexpr std::array<std::string_view, 10> roles{
        "navigation", "banner", "contentinfo", "complementary", "menu", "menubar", "search", "dialog", "alert", "toolbar"};
    if (std::find(roles.begin(), roles.end(), std::string_view(role)) != roles.end()) return true;
  }
  return furniture_name(attr(n, "class")) || furniture_name(attr(n, "id"));
}

// Text, CDATA, comment and whitespace nodes have no child list and give null.
const GumboVector* children_of(Node* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element(n)) return &n->v.element.children;
  return nullptr;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }

// UTF-8 no-break space and the ideographic space count as space between words.
size_t space_len(std::string_view s, size_t i) {
  // Returns the byte length of the space at i, or 0, so callers skip it whole: a two-byte no-break
  // space advances i by 2.
  if (is_space(static_cast<unsigned char>(s[i]))) return 1;
  if (s.compare(i, 2, "\xC2\xA0") == 0) return 2;
  if (s.compare(i, 3, "\xE3\x80\x80") == 0) return 3;
  return 0;
}

// Visible text length of a subtree (dropped parts not counted), and how much of it is links.
struct TextStats {
  size_t chars = 0;
  size_t link_chars = 0;
};

// Owns gumbo's parse output: the destructor frees it, and copying is deleted so it is freed once.
// max_errors = 0 keeps gumbo from recording parse errors, which nothing here reads.
class Document {
 public:
  explicit Document(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    out_ = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  ~Document() {
    GumboOptions options = kGumboDefaultOptions;
    gumbo_destroy_output(&options, out_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Node* root() const { return out_->root; }

 private:
  GumboOutput* out_;
};

template <class Visit>
void walk(Node* root, bool keep_headers, Visit visit) {
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n != root && dropped(n, keep_headers)) continue;
    visit(n);
    if (const GumboVector* kids = children_of(n)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<Node*>(kids->data[i]));
    }
  }
}

// chars counts code points of text and CDATA nodes; link_chars counts text under <a> elements, so
// link_chars / chars is the share of the text that is links.
TextStats stats(Node* root, bool keep_headers) {
  TextStats s;
  // links are counted by walking again under each <a>, which is cheap: links are short
  walk(root, keep_headers, [&](Node* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA) s.chars += count_chars(n->v.text.text);
    if (tag_of(n) == GUMBO_TAG_A) {
      walk(n, keep_headers, [&](Node* m) {
        if (m->type == GUMBO_NODE_TEXT) s.link_chars += count_chars(m->v.text.text);
      });
    }
  });
  return s;
}

// Writes text with paragraph structure: blocks are separated by an empty line, <br> and list
// items start a new line, runs of white space inside a line become one space.
class TextWriter {
 public:
  // In pre mode each byte is written as it is, '\n' becomes a line break and '\r' is dropped.
  // Otherwise a run of spaces only marks a pending space and each word goes through put, so "a
  // \n\t b" comes out as "a b".
  void text(std::string_view s, bool pre) {
    for (size_t i = 0; i < s.size();) {
      if (pre) {
        if (s[i] == '\n') newline(1);
        else if (s[i] != '\r') put(s.substr(i, 1));
        ++i;
        continue;
      }
      if (const size_t sp = space_len(s, i)) {
        pending_space_ = true;
        i += sp;
        continue;
      }
      size_t j = i;
      while (j < s.size() && !space_len(s, j)) ++j;
      put(s.substr(i, j - i));
      i = j;
    }
  }
  // 1: a line break, 2: a paragraph break
  void newline(int n) {
    // Breaks are only recorded here and written before the next word, so closing blocks leave no
    // trailing newlines. The larger request wins, and a break before any output is ignored so the
    // text never starts with newlines.
    pending_space_ = false;
    if (out_.empty()) return;
    breaks_ = std::max(breaks_, n);
  }
  std::string finish() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    return std::move(out_);
  }

 private:
  // Pending breaks replace trailing spaces and come before the word; a pending space is written
  // only in mid-line. Example: "a", newline(2), "b" gives "a\n\nb".
  void put(std::string_view word) {
    if (breaks_) {
      while (!out_.empty() && out_.back() == ' ') out_.pop_back();
      out_.append(static_cast<size_t>(breaks_), '\n');
      breaks_ = 0;
    } else if (pending_space_ && !out_.empty() && out_.back() != '\n') {
      out_ += ' ';
    }
    pending_space_ = false;
    out_.append(word);
  }

  std::string out_;
  int breaks_ = 0;
  bool pending_space_ = false;
};

// Each element is pushed twice, once to open it and once beneath its children as a closing frame,
// so the break after a block falls after its text. The pre flag passes down from any <pre>
// ancestor. Unlike stats, whitespace nodes are written here, since they may be all that separates
// two words.
std::string write_text(Node* root, bool keep_headers) {
  TextWriter w;
  struct Frame {
    Node* node;
    bool closing;
    bool pre;
  };
  std::vector<Frame> stack{{root, false, false}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    Node* n = f.node;
    const GumboTag t = tag_of(n);
    if (f.closing) {
      if (is_block(t)) w.newline(2);
      else if (t == GUMBO_TAG_LI || t == GUMBO_TAG_TR || t == GUMBO_TAG_DT || t == GUMBO_TAG_DD) w.newline(1);
      continue;
    }
    if (n != root && dropped(n, keep_headers)) continue;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      w.text(n->v.text.text, f.pre);
      continue;
    }
    const GumboVector* kids = children_of(n);
    if (!kids) continue;
    // Elements reach this point even when childless, so <br> is handled here and only adds a line
    // break.
    if (t == GUMBO_TAG_BR) {
      w.newline(1);
      continue;
    }
    // Table cells add a pending space so adjacent cells do not run together.
    if (is_block(t)) w.newline(2);
    else if (t == GUMBO_TAG_LI || t == GUMBO_TAG_TR) w.newline(1);
    else if (t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) w.text(" ", false);
    const bool pre = f.pre || t == GUMBO_TAG_PRE;
    stack.push_back({n, true, pre});
    for (unsigned i = kids->length; i-- > 0;) stack.push_back({static_cast<Node*>(kids->data[i]), false, pre});
  }
  return w.finish();
}

// Applies the normal white-space rules to a single string; title_of uses it.
std::string collapse(std::string_view s) {
  TextWriter w;
  w.text(s, false);
  return w.finish();
}

// Unlike walk it never consults dropped(), which is how it reaches <title>, itself a dropped tag.
Node* find_first(Node* root, GumboTag tag) {
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (tag_of(n) == tag) return n;
    if (const GumboVector* kids = children_of(n)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<Node*>(kids->data[i]));
    }
  }
  return nullptr;
}

// Joins the direct text children of the first <title> and collapses their white space; a page
// without a title gives an empty string.
std::string title_of(Node* root) {
  Node* title = find_first(root, GUMBO_TAG_TITLE);
  if (!title) return {};
  std::string raw;
  if (const GumboVector* kids = children_of(title)) {
    for (unsigned i = 0; i < kids->length; ++i) {
      Node* k = static_cast<Node*>(kids->data[i]);
      if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE) raw += k->v.text.text;
    }
  }
  return collapse(raw);
}

// The element that holds the article: the richest <article>, else <main>, else the element whose
// direct paragraphs carry the most text (their parents score in full, grandparents by half),
// discounted by how much of its text is links.
Node* main_content(Node* body) {
  // kEnough is the minimum visible length, in code points, for stages one and two; a shorter
  // <article> or <main> falls through to scoring.
  constexpr size_t kEnough = 140;
  constexpr size_t kMaxCandidates = 24;  // bounds the work on pages built to be slow
  Node* best = nullptr;
  size_t best_chars = 0;
  size_t articles = 0;
  walk(body, true, [&](Node* n) {
    // Only the first 24 <article> elements are measured, so a page stuffed with them costs bounded
    // work.
    if (tag_of(n) != GUMBO_TAG_ARTICLE || ++articles > kMaxCandidates) return;
    const size_t c = stats(n, true).chars;
    if (c > best_chars) best = n, best_chars = c;
  });
  if (best && best_chars >= kEnough) return best;
  best = nullptr;
  // walk goes in document order and best is set only once, so the first <main> or role="main"
  // element is taken.
  walk(body, true, [&](Node* n) {
    const char* role = attr(n, "role");
    if (!best && (tag_of(n) == GUMBO_TAG_MAIN || (role && std::strcmp(role, "main") == 0))) best = n;
  });
  // A too-short match stays in best: if no scored candidate below ends above zero, this short
  // <main> is what returns.
  if (best && stats(best, true).chars >= kEnough) return best;

  // Scoring walks with keep_headers false, so paragraphs inside <header> add nothing.
  std::unordered_map<Node*, double> score;
  walk(body, false, [&](Node* n) {
    const GumboTag t = tag_of(n);
    if (t != GUMBO_TAG_P && t != GUMBO_TAG_PRE && t != GUMBO_TAG_BLOCKQUOTE) return;
    const TextStats s = stats(n, false);
    // Paragraphs under 25 visible code points score nothing.
    if (s.chars < 25) return;
    std::string text = write_text(n, false);
    size_t commas = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // Counts each ',' and each of two three-byte UTF-8 sequences as a mark.
      if (text[i] == ',' || text.compare(i, 3, "\xEF\xBC\x8C") == 0 || text.compare(i, 3, "\xE3\x80\x82") == 0) ++commas;
    }
    // value = 1 + marks + up to 3 for length: 250 code points with 3 marks gives 1 + 3 + 2.5 =
    // 6.5, added in full to the parent and as 3.25 to the grandparent.
    const double value = 1.0 + static_cast<double>(commas) + std::min(static_cast<double>(s.chars) / 100.0, 3.0);
    Node* parent = n->parent;
    if (parent) score[parent] += value;
    if (parent && parent->parent) score[parent->parent] += value / 2;
  });
  std::vector<std::pair<double, Node*>> ranked;
  for (const auto& [node, value] : score) ranked.emplace_back(value, node);
  // Only the 24 best scores are rechecked, since each recheck walks the candidate's subtree again.
  const size_t keep = std::min(ranked.size(), kMaxCandidates);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<long>(keep), ranked.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  ranked.resize(keep);
  double top = 0;
  for (const auto& [value, node] : ranked) {
    const TextStats s = stats(node, false);
    // A node with no text counts as all links, so its adjusted score is 0 and it cannot win.
    // Example: score 10 with 60 of 300 code points in links gives 10 * 0.8 = 8.
    const double density = s.chars ? static_cast<double>(s.link_chars) / static_cast<double>(s.chars) : 1.0;
    const double adjusted = value * (1.0 - density);
    if (adjusted > top) top = adjusted, best = node;
  }
  return best;
}

// Cuts a page where its elements nest deeper than kMaxDepth, counting only elements that must
// be closed explicitly (the ones browsers close by themselves never pile up).
std::string_view depth_guarded(std::string_view html) {
  // Tags browsers close by themselves and void elements never change the depth.
  static constexpr std::array<std::string_view, 30> self_closing{
      "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot",
      "rt", "rp", "colgroup", "caption", "html", "head", "body", "br", "img", "hr", "meta",
      "link", "input", "area", "base", "col", "source", "wbr"};
  int depth = 0;
  // A light scan before parsing: each other opening tag adds 1 unless written "<x ... />", each
  // closing tag subtracts 1, and the depth never goes below 0. Names must start right after '<' or
  // '</', so comments and doctypes are passed over. Crossing kMaxDepth cuts the text just before
  // that tag: of 4001 nested <div> open tags the first 4000 are kept.
  for (size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    const bool closing = html[i + 1] == '/';
    size_t b = i + (closing ? 2 : 1);
    size_t e = b;
    while (e < html.size() && ((html[e] >= 'a' && html[e] <= 'z') || (html[e] >= 'A' && html[e] <= 'Z') || (html[e] >= '0' && html[e] <= '9'))) ++e;
    if (e == b) continue;
    std::string name(html.substr(b, e - b));
    for (auto& c : name) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (std::find(self_closing.begin(), self_closing.end(), name) != self_closing.end()) continue;
    const size_t gt = html.find('>', e);
    if (!closing && gt != std::string_view::npos && gt > 0 && html[gt - 1] == '/') continue;
    depth += closing ? -1 : 1;
    if (depth < 0) depth = 0;
    if (depth > kMaxDepth) return html.substr(0, i);
  }
  return html;
}

}  // namespace

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which for valid UTF-8 is the
// number of code points: a two-byte "é" counts 1.
size_t count_chars(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Extracted extract_html(std::string_view utf8) {
  // doc owns every Node pointer used below, so all work on the tree happens inside this function.
  Document doc(depth_guarded(utf8));
  Extracted out;
  out.title = title_of(doc.root());
  Node* body = find_first(doc.root(), GUMBO_TAG_BODY);
  // Without a <body> only the title comes back.
  if (!body) return out;
  Node* content = main_content(body);
  // The chosen element is written with headers kept; the whole-body fallback below drops them.
  if (content) out.text = write_text(content, true);
  // Too little found in one place (a page of short items): take the whole page's text.
  if (out.text.size() < 200) {
    std::string all = write_text(body, false);
    // Sizes here are bytes: content text of 120 bytes is replaced by body text of 300, but not by
    // body text of 200; with no content element, any non-empty body text is taken.
    if (all.size() > out.text.size() * 2) out.text = std::move(all);
  }
  return out;
}

// The title stays empty. Every '\r' byte is removed before lines are split.
Extracted extract_plain(std::string_view utf8) {
  Extracted out;
  std::string text;
  text.reserve(utf8.size());
  for (char c : utf8) {
    if (c != '\r') text += c;
  }
  // Trailing white space of lines and runs of empty lines go; the rest stays as written.
  std::string cleaned;
  size_t blank = 0;
  size_t start = 0;
  // The <= bound gives the last line a pass even when the text lacks a final newline; start then
  // moves past size() and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) {
      ++blank;
    } else {
      // Lines lose trailing spaces and tabs, any run of blank lines becomes one empty line, and
      // blank lines before the first or after the last text line are dropped: "a\n\n\n b  \n\n"
      // gives "a\n\n b".
      if (!cleaned.empty()) cleaned.append(blank ? "\n\n" : "\n");
      cleaned.append(line);
      blank = 0;
    }
    start = end + 1;
  }
  out.text = std::move(cleaned);
  return out;
}

}  // namespace vorlen::relay
