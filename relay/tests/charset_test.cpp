/*
 * Checks charset detection from the header, a meta tag, a BOM or the bytes themselves. It also
 * checks conversion to UTF-8, where bad or cut-off input is replaced.
 */
#include <gtest/gtest.h>

#include "charset.h"

using namespace vorlen::relay;

namespace {
// "中文测试" in GBK
const std::string kGbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";
}  // namespace

TEST(Charset, FindsTheDeclaredCharset) {
  EXPECT_EQ(media_type("Text/HTML; charset=GBK"), "text/html");
  EXPECT_EQ(content_type_param("text/html; charset=\"GBK\"", "charset"), "gbk");
  const struct {
    const char* header;
    std::string body;
    bool html;
    const char* charset;
  } cases[] = {
      {"gbk", kGbk, true, "GB18030"},
      {"gb2312", kGbk, true, "GB18030"},
      {"", "<html><head><meta charset=\"gb2312\"></head>" + kGbk, true, "GB18030"},
      {"", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\">", true, "BIG5-HKSCS"},
      {"", "\xEF\xBB\xBFplain", false, "UTF-8"},
      {"iso-8859-1", "caf\xE9", false, "CP1252"},
      {"", "<meta charset=utf-16>", true, "UTF-8"},
      {"utf-8", "ok", true, "UTF-8"},
      {"", "plain ascii", false, "UTF-8"},
      {"", kGbk, false, "GB18030"},  // undeclared and not UTF-8
      {"no-such-charset", "abc", false, "UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_charset(c.header, c.body, c.html), c.charset) << c.header << " " << c.body;
}

TEST(Charset, ConvertsToUtf8) {
  EXPECT_EQ(to_utf8(kGbk, "GB18030"), "中文测试");
  EXPECT_EQ(to_utf8("caf\xE9", "CP1252"), "café");
  EXPECT_EQ(to_utf8("\xEF\xBB\xBFhi", "UTF-8"), "hi");
  EXPECT_EQ(to_utf8("a\xFF" "b", "UTF-8"), "a\xEF\xBF\xBD" "b") << "bad bytes become U+FFFD";
  // Seven bytes cut the last two-byte character in half, and its lone lead byte becomes one
  // replacement character.
  EXPECT_EQ(to_utf8(kGbk.substr(0, 7), "GB18030"), "中文测\xEF\xBF\xBD") << "a cut-off character";
  EXPECT_TRUE(valid_utf8("中文"));
  EXPECT_FALSE(valid_utf8("\xC0\x80"));
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));
}
