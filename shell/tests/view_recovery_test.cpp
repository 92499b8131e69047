// What the window does when its page's process dies, on a clock the test moves; and the plain
// error page it shows instead of a reload loop.
#include <gtest/gtest.h>

#include "error_page.h"
#include "view_recovery.h"

namespace vorlen {
namespace {

using Action = ViewRecovery::Action;
using std::chrono::seconds;

// Only death steps are checked: their expect is compared with what on_death returns. Load steps
// never set expect and keep the default none.
struct Step {
  enum Kind { death, app_load_started, app_loaded } kind;
  int at_s;                        // seconds after the start
  Action expect = Action::none;    // for deaths
};

// A named timeline of steps. Each case runs on a fresh ViewRecovery, so no state carries from one
// case to the next.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Read the cases as timelines on a moved clock. A death at 100 reloads, and the page comes back at
// 103. A death at 110, 7 s after that return, gets the error page, while one at 163, 60 s after
// it, reloads again. In the settle-time case the page returns at 150 and a death at 170 gets the
// error page: the 20 s gap is counted from the return, although 70 s have passed since the first
// death.
TEST(ViewRecovery, ReloadsOnceThenWaitsForTheUser) {
  const Case cases[] = {
      {"first death reloads", {{Step::death, 100, Action::reload}}},
      {"a death while the reload is still loading",
       {{Step::death, 100, Action::reload}, {Step::app_load_started, 100}, {Step::death, 101, Action::show_error_page}}},
      {"a death soon after the page came back",
       {{Step::death, 100, Action::reload}, {Step::app_loaded, 103}, {Step::death, 110, Action::show_error_page}}},
      {"a death long after the page came back reloads again",
       {{Step::death, 100, Action::reload}, {Step::app_loaded, 103}, {Step::death, 163, Action::reload}}},
      {"the settle time counts from the page's return, not from the death",
       {{Step::death, 100, Action::reload}, {Step::app_loaded, 150}, {Step::death, 170, Action::show_error_page}}},
      {"the error page's button, then a quick death: the error page again",
       {{Step::death, 100, Action::reload}, {Step::app_loaded, 101}, {Step::death, 102, Action::show_error_page},
        {Step::app_load_started, 300}, {Step::app_loaded, 302}, {Step::death, 310, Action::show_error_page}}},
      {"the error page's button, a death while loading",
       {{Step::death, 100, Action::reload}, {Step::app_loaded, 101}, {Step::death, 102, Action::show_error_page},
        {Step::app_load_started, 300}, {Step::death, 301, Action::show_error_page}}},
      {"the error page's button, then a late death reloads",
       {{Step::death, 100, Action::reload}, {Step::app_loaded, 101}, {Step::death, 102, Action::show_error_page},
        {Step::app_load_started, 300}, {Step::app_loaded, 302}, {Step::death, 400, Action::reload}}},
      {"the error page dying at once is left alone; later it is shown again",
       {{Step::death, 100, Action::reload}, {Step::death, 101, Action::show_error_page},
        {Step::death, 102, Action::none}, {Step::death, 103, Action::none}, {Step::death, 200, Action::show_error_page}}},
      {"the app's page loaded over the error page counts as its return",
       {{Step::death, 100, Action::reload}, {Step::death, 101, Action::show_error_page},
        {Step::app_loaded, 300}, {Step::death, 320, Action::show_error_page}, {Step::app_loaded, 500},
        {Step::death, 600, Action::reload}}},
      {"loads of the app before any death change nothing",
       {{Step::app_load_started, 1}, {Step::app_loaded, 2}, {Step::death, 5, Action::reload}}},
  };
  // Every step's time is built from this fixed origin plus the step's offset, so the answers never
  // depend on the real clock.
  const auto origin = ViewRecovery::Clock::time_point{} + seconds(1000);
  for (const Case& c : cases) {
    // The trace adds the case name to any failure, and the death's offset is added at the check,
    // so a failure points to one step of one case.
    SCOPED_TRACE(c.name);
    ViewRecovery recovery;
    for (const Step& step : c.steps) {
      const auto now = origin + seconds(step.at_s);
      switch (step.kind) {
        case Step::death: EXPECT_EQ(recovery.on_death(now), step.expect) << "death at " << step.at_s << " s"; break;
        // Starting a load takes no time. As the "still loading" cases show, a death after a load
        // started but before on_app_loaded gets the error page.
        case Step::app_load_started: recovery.on_app_load_started(); break;
        // Only on_app_loaded gets a time, and it marks the page's return. The quiet period before
        // a death may reload again is counted from that time.
        case Step::app_loaded: recovery.on_app_loaded(now); break;
      }
    }
  }
}

// Each ViewDeath reason must map to its short address code and appear, in both languages, in the
// first paragraph of its error page. The page's button must lead back to the app URI it was given.
TEST(ViewRecovery, ReasonsInTheAddressAndOnTheErrorPage) {
  const struct {
    ViewDeath why;
    const char* code;
    const char* zh;
    const char* en;
  } cases[] = {
      {ViewDeath::crashed, "crashed", "崩溃", "crashed again"},
      {ViewDeath::out_of_memory, "memory", "内存不足", "ran out of memory again"},
      {ViewDeath::ended, "ended", "意外结束", "ended again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(restart_code(c.why), c.code);
    const ErrorPage page = view_error_page(c.why, "vorlen://app/index.html");
    ASSERT_FALSE(page.paragraphs.empty());
    // The reason is matched as a substring, so the wording around it in either language can change
    // without breaking the test.
    EXPECT_NE(page.paragraphs[0].zh.find(c.zh), std::string::npos) << page.paragraphs[0].zh;
    EXPECT_NE(page.paragraphs[0].en.find(c.en), std::string::npos) << page.paragraphs[0].en;
    EXPECT_EQ(page.action_uri, "vorlen://app/index.html");
    EXPECT_EQ(page.action.en, "Try again");
  }
}

// Every field of the page holds markup characters, to check that <, >, &, " and ' come out as
// entities everywhere, the href attribute included.
TEST(ErrorPage, EveryTextIsEscapedAndThePageRunsNoScript) {
  const ErrorPage page{{"<b>标题</b>", "Title & \"more\""},
                       {{"第一段 <script>alert(1)</script>", "First 'one'"}, {"二", "Two"}},
                       {"重试", "Try <again>"},
                       "vorlen://app/index.html?a=1&b=\"x\""};
  const std::string html = render_error_page(page);
  // The input holds "<script" in a paragraph, so finding none in the output shows that paragraph
  // text is escaped, not just passed through.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;标题&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("Title &amp; &quot;more&quot;"), std::string::npos);
  EXPECT_NE(html.find("第一段 &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("First &#39;one&#39;"), std::string::npos);
  // The exact markup of a paragraph: a p with a zh span and then an en span, with nothing between
  // them.
  EXPECT_NE(html.find("<p><span lang=\"zh\">二</span><span lang=\"en\">Two</span></p>"), std::string::npos);
  // The button's label joins the two languages with " · ". The URI's & and double quotes are
  // escaped inside the href value.
  EXPECT_NE(html.find("href=\"vorlen://app/index.html?a=1&amp;b=&quot;x&quot;\">重试 · Try &lt;again&gt;</a>"),
            std::string::npos)
      << html;
  // Nothing is loaded from anywhere: no src, no url(), no link.
  for (const char* outside : {"src=", "url(", "<link", "@import"}) EXPECT_EQ(html.find(outside), std::string::npos) << outside;
}

}  // namespace
}  // namespace vorlen
