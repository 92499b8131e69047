#include <gtest/gtest.h>

#include "answer_cache.h"
#include "sse.h"

using namespace vorlen::relay;

namespace {

std::string event(const std::string& payload) { return "data: " + payload + "\n\n"; }
std::string delta(const std::string& text) {
  return event(to_text(Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}}));
}

}  // namespace

TEST(StreamWatch, ReadsUsageAndTextWhateverTheChunking) {
  const std::string whole = delta("你好，") + "data:" + to_text(Json{{"choices", Json::array({Json{{"text", "world"}}})}}) +
                            "\r\n\r\n: comment\nevent: x\n" + event("[DONE]") +
                            event(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})") +
                            event(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})");
  // fed whole, and fed one byte at a time (every split of a multi-byte character included)
  for (size_t step : {whole.size(), size_t{1}, size_t{7}}) {
    StreamWatch w(1 << 20);
    for (size_t i = 0; i < whole.size(); i += step) w.feed(std::string_view(whole).substr(i, step));
    ASSERT_TRUE(w.usage().has_value());
    EXPECT_EQ((*w.usage())["total_tokens"], 11) << "the last usage wins";
    EXPECT_EQ(w.answer_chars(), 8) << "你好，world";
    EXPECT_TRUE(w.saw_done());
    ASSERT_TRUE(w.payloads().has_value());
    EXPECT_EQ(w.payloads()->size(), 5u);
  }
}

TEST(StreamWatch, EstimatesWithoutUsageAndStopsKeepingPastItsLimit) {
  StreamWatch w(100);
  w.feed(delta(std::string(40, 'a')));
  EXPECT_TRUE(w.payloads().has_value());
  w.feed(delta(std::string(400, 'b')));
  EXPECT_FALSE(w.payloads().has_value()) << "too big for the cache";
  EXPECT_FALSE(w.usage().has_value());
  EXPECT_EQ(w.answer_tokens(), (440 + 3) / 4);
  w.feed("data: {not json}\n\ndata: {\"choices\":[{\"delta\":{\"reasoning\":\"x\"}}]}\n");
  EXPECT_EQ(w.answer_chars(), 440) << "unparsable chunks and reasoning add nothing";
  w.feed("data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}");
  EXPECT_EQ(w.answer_chars(), 440) << "a last line without its line feed is not counted";
}

TEST(StreamWatch, QuickReadingAgreesWithTheFullParse) {
  const char* chunks[] = {
      R"({"choices":[{"index":0,"delta":{"content":"plain"}}]})",
      R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
      R"({"choices":[{"delta":{"content":"line\nbreak \"quoted\" \\ \u4e2d\u6587 \ud83d\ude00"}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"thinking","content":null}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"thinking","content":"answer"}}]})",
      R"({"choices":[{"index":0,"text":"older completion text"}]})",
      R"({"choices":[{"delta":{"content" : "spaced"}}]})",
      R"({"choices":[{"delta":{}}]})",
      R"({"choices":[],"usage":{"total_tokens":3}})",
      R"({"choices":[{"delta":{"content":"a","tool":{"content":"b"}}}]})",
      R"({"choices":[{"delta":{"content":42}}]})",
      R"({"error":{"message":"upstream says no"}})",
  };
  for (const char* c : chunks) {
    const Json full = Json::parse(c);
    const auto quick = quick_piece(c);
    if (quick) {
      EXPECT_EQ(*quick, std::string(text_piece(full))) << c;
    }
  }
  // the common shapes never need the full parse
  EXPECT_EQ(quick_piece(chunks[0]), "plain");
  EXPECT_EQ(quick_piece(chunks[2]), "line\nbreak \"quoted\" \\ 中文 😀");
  EXPECT_EQ(quick_piece(chunks[3]), "");
  EXPECT_EQ(quick_piece(chunks[5]), "older completion text");
  EXPECT_EQ(quick_piece(chunks[6]), "spaced");
  // usage, doubled keys and odd values go to the full parse
  EXPECT_FALSE(quick_piece(chunks[8]).has_value());
  EXPECT_FALSE(quick_piece(chunks[9]).has_value());
  EXPECT_FALSE(quick_piece(chunks[10]).has_value());
  EXPECT_FALSE(quick_piece(chunks[11]).has_value());
}

TEST(TokenEstimate, CountsChineseByCharacterAndOtherTextByBytes) {
  EXPECT_EQ(estimate_tokens(""), 0);
  EXPECT_EQ(estimate_tokens("abcd"), 1);
  EXPECT_EQ(estimate_tokens("abcde"), 2);
  EXPECT_EQ(estimate_tokens("检索增强生成"), 6);
  EXPECT_EQ(estimate_tokens("RAG 检索"), 2 + 1);
}

TEST(AnswerCache, KeyCoversEveryPartOfTheRequest) {
  const Json m = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  const Json m2 = Json::array({Json{{"role", "user"}, {"content", "hi!"}}});
  const std::string k = cache_key("m", m, 0.6, 3000);
  EXPECT_EQ(k, cache_key("m", m, 0.6, 3000));
  EXPECT_NE(k, cache_key("m2", m, 0.6, 3000));
  EXPECT_NE(k, cache_key("m", m2, 0.6, 3000));
  EXPECT_NE(k, cache_key("m", m, 0.2, 3000));
  EXPECT_NE(k, cache_key("m", m, 0.6, 1600));
}

TEST(AnswerCache, ExpiresAndEvictsTheLeastRecentlyUsed) {
  using namespace std::chrono;
  AnswerCache cache(seconds(10), 4000);
  const auto t0 = AnswerCache::Clock::time_point{} + hours(1);
  cache.put("a", std::string(900, 'a'), t0);
  cache.put("b", std::string(900, 'b'), t0);
  cache.put("c", std::string(900, 'c'), t0);
  ASSERT_TRUE(cache.get("a", t0 + seconds(1)));  // a is now the most recent
  cache.put("d", std::string(900, 'd'), t0 + seconds(2));
  cache.put("e", std::string(900, 'e'), t0 + seconds(2));
  EXPECT_FALSE(cache.get("b", t0 + seconds(3))) << "the least recently used went first";
  EXPECT_TRUE(cache.get("a", t0 + seconds(3)));
  EXPECT_LE(cache.bytes(), 4000u);
  EXPECT_FALSE(cache.get("a", t0 + seconds(11))) << "expired";
  cache.put("huge", std::string(1500, 'h'), t0);
  EXPECT_FALSE(cache.get("huge", t0)) << "one answer may not take over the cache";
  AnswerCache off(seconds(0), 4000);
  off.put("x", "y", t0);
  EXPECT_FALSE(off.get("x", t0));
}

TEST(AnswerCache, ReplayMarksUsageAsCached) {
  const std::vector<std::string> payloads{R"({"choices":[{"delta":{"content":"hi"}}]})",
                                          R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
                                          "[DONE]"};
  const std::string body = replay_body(payloads, Json::object());
  EXPECT_EQ(body,
            "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
            "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3,\"cached\":true}}\n\n"
            "data: [DONE]\n\n");
  // no usage from the upstream: the relay's estimate is added, marked cached
  const std::string estimated = replay_body({payloads[0]}, Json{{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}});
  EXPECT_NE(estimated.find(R"("usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6,"cached":true})"), std::string::npos);
  EXPECT_EQ(estimated.substr(estimated.size() - 14), "data: [DONE]\n\n");
}
