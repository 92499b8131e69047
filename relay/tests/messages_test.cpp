#include <gtest/gtest.h>

#include "messages.h"

using namespace vorlen::relay;

TEST(Messages, LanguageFollowsAcceptLanguage) {
  const struct {
    const char* header;
    Lang lang;
  } cases[] = {
      {"", Lang::zh},
      {"en-US,en;q=0.9", Lang::en},
      {"zh-CN,zh;q=0.9,en;q=0.8", Lang::zh},
      {"fr-FR, en;q=0.5, zh;q=0.4", Lang::en},
      {"de, zh-TW;q=0.3", Lang::zh},
      {"en;q=0.2, zh;q=0.8", Lang::zh},
      {"ja", Lang::zh},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_lang(c.header), c.lang) << c.header;
}

TEST(Messages, EverySentenceInBothLanguagesWithItsArguments) {
  for (int id = 0; id <= static_cast<int>(Msg::internal); ++id) {
    const auto zh = message(static_cast<Msg>(id), Lang::zh);
    const auto en = message(static_cast<Msg>(id), Lang::en);
    EXPECT_FALSE(zh.empty()) << id;
    EXPECT_FALSE(en.empty()) << id;
    EXPECT_NE(zh, en) << id;
  }
  EXPECT_EQ(message(Msg::fetch_status, Lang::en, {{"status", "404"}}), "The site answered with an error (HTTP 404).");
  EXPECT_EQ(message(Msg::fetch_refused, Lang::zh, {{"host", "10.0.0.1"}}),
            "出于安全考虑，中继不读取本机、内网或保留地址上的网页（10.0.0.1）。");
  const std::string key_refused = message(Msg::upstream_key_refused, Lang::en);
  EXPECT_NE(key_refused.find("operator"), std::string::npos) << "the relay's fault, not the user's";
}
