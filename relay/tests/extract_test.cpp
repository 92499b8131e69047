#include <gtest/gtest.h>

#include "extract.h"

using namespace vorlen::relay;

namespace {

const char* kArticlePage = R"(<!doctype html>
<html><head><title> Retrieval  augmented generation </title>
<style>.x{color:red}</style><script>var tracking = "SCRIPT-TEXT";</script></head>
<body>
<header class="site-header"><a href="/">HOME-LINK</a> <nav><a href="/a">NAV-A</a> <a href="/b">NAV-B</a></nav></header>
<div class="layout">
  <aside class="sidebar"><p>SIDEBAR-TEXT is long enough to look like a paragraph, with commas, and more.</p></aside>
  <div class="content">
    <h1>What is RAG?</h1>
    <p>Retrieval augmented generation first looks up documents, then lets the model answer from them.</p>
    <p>It keeps answers grounded, current and checkable,
       because   the sources   travel with them.</p>
    <div class="share-buttons"><a href="#">SHARE-TEXT</a></div>
    <ul><li>First point</li><li>Second point</li></ul>
    <p>Line one<br>line two</p>
  </div>
</div>
<footer><p>FOOTER-TEXT copyright, all rights, reserved, forever.</p></footer>
<noscript>NOSCRIPT-TEXT</noscript>
</body></html>)";

}  // namespace

TEST(Extract, KeepsTheArticleAndDropsTheFurniture) {
  const Extracted e = extract_html(kArticlePage);
  EXPECT_EQ(e.title, "Retrieval augmented generation");
  EXPECT_NE(e.text.find("What is RAG?\n\nRetrieval augmented generation first looks up documents, then lets the model answer from them.\n\n"
                        "It keeps answers grounded, current and checkable, because the sources travel with them."),
            std::string::npos)
      << e.text;
  EXPECT_NE(e.text.find("First point\nSecond point"), std::string::npos) << e.text;
  EXPECT_NE(e.text.find("Line one\nline two"), std::string::npos) << e.text;
  for (const char* gone : {"SCRIPT-TEXT", "NAV-A", "HOME-LINK", "SIDEBAR-TEXT", "SHARE-TEXT", "FOOTER-TEXT", "NOSCRIPT-TEXT", "color:red"}) {
    EXPECT_EQ(e.text.find(gone), std::string::npos) << gone << " in:\n" << e.text;
  }
}

TEST(Extract, PrefersAnArticleElement) {
  const Extracted e = extract_html(
      "<html><body><div><p>Short teaser text that is long enough to count, really.</p></div>"
      "<article><h2>Heading</h2><p>" + std::string(200, 'x') + "</p><p>Second paragraph of the story.</p></article>"
      "<div class='comments'><p>COMMENT that should not appear, with commas, lots, of, them.</p></div></body></html>");
  EXPECT_EQ(e.text.rfind("Heading\n\n", 0), 0u) << e.text;
  EXPECT_NE(e.text.find("Second paragraph of the story."), std::string::npos);
  EXPECT_EQ(e.text.find("teaser"), std::string::npos);
  EXPECT_EQ(e.text.find("COMMENT"), std::string::npos);
}

TEST(Extract, NothingReadableIsEmpty) {
  EXPECT_EQ(extract_html("<html><head><script>x()</script></head><body><nav>menu</nav></body></html>").text, "");
  EXPECT_EQ(extract_html("").text, "");
}

TEST(Extract, SurvivesPathologicalNesting) {
  std::string deep;
  for (int i = 0; i < 300000; ++i) deep += "<div>";
  deep += "bottom";
  const Extracted e = extract_html("<html><body><p>Top paragraph stays readable.</p>" + deep + "</body></html>");
  EXPECT_NE(e.text.find("Top paragraph stays readable."), std::string::npos);
}

TEST(Extract, PlainTextKeepsParagraphs) {
  const Extracted e = extract_plain("Title line\r\nsecond line   \r\n\r\n\r\n\r\nNext paragraph\n");
  EXPECT_EQ(e.text, "Title line\nsecond line\n\nNext paragraph");
  EXPECT_EQ(count_chars("中文ab"), 4u);
}
