// The injected bridge script run under Node with a fake message channel: what the page makes of
// every answer the shell may give, and of framed answers (whole or in parts) that came damaged.
#include <fstream>
#include <string>
#include <vector>

#include "bridge.h"
#include "database.h"
#include "process.h"
#include "test_support.h"

using vorlen::Json;

namespace {

// Each case is the answer the shell replies with; the outcome of invoke for each.
constexpr const char* kHarness = R"JS(
const fs = require("fs");
const [scriptPath, casesPath] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(casesPath, "utf8"));
globalThis.window = globalThis;
// A case is the answer string, or {head, parts} for an answer in parts: the head answers the
// invoke, parts[i] answers the ask for part i, later parts sooner so they arrive out of order.
let current;
let asked;
const parse = JSON.parse;
globalThis.__post = async (text) => {
  if (current === null || typeof current !== "object") return current;
  const message = parse(text);
  if (message.kind !== "part") return current.head;
  asked.push([message.id, message.index]);
  await new Promise((r) => setTimeout(r, 5 * (current.parts.length - message.index)));
  return current.parts[message.index];
};
eval(fs.readFileSync(scriptPath, "utf8"));
// Page code replacing it later must not change what an answer holds.
JSON.parse = () => { throw new Error("replaced JSON.parse used"); };
(async () => {
  const out = [];
  for (const c of cases) {
    current = c;
    asked = [];
    try {
      const value = await window.shellBridge.core.invoke("db_query", { sql: "", params: [] });
      const plain = Array.isArray(value) && value.every((r) => Object.getPrototypeOf(r) === Object.prototype);
      out.push({ value: JSON.stringify(value), plain, asked });
    } catch (e) {
      out.push({ rejected: e, type: typeof e, asked });
    }
  }
  process.stdout.write(JSON.stringify(out));
})();
)JS";

// Writes the bridge script, the harness and the cases into a temporary directory and runs them
// under Node, one outcome per case.
class BridgeScriptTest : public ::testing::Test {
 protected:
  Json run(const Json& cases) {
    // Without Node, run sets skipped_ and returns a null Json; the test must check skipped_ and
    // call GTEST_SKIP itself, because GTEST_SKIP only returns from the function it is called in.
    if (!std::ifstream(NODE_PATH)) {
      skipped_ = true;
      return Json();
    }
    const auto script = dir_.path() / "bridge.js", harness = dir_.path() / "harness.js",
               cases_file = dir_.path() / "cases.json";
    // The script's post function forwards each message to the harness's __post, with the token
    // tok.
    std::ofstream(script) << vorlen::bridge_script("(text) => globalThis.__post(text)", "tok", "0.1.0");
    std::ofstream(harness) << kHarness;
    std::ofstream(cases_file) << cases.dump();
    const auto r = vorlen::test::run_process({NODE_PATH, harness.string(), script.string(), cases_file.string()},
                                             "", {}, dir_.str());
    EXPECT_EQ(r.status, 0) << r.err;
    // Node's stdout is the JSON array of outcomes, in case order.
    return Json::parse(r.out);
  }
  vorlen::test::TempDir dir_;
  bool skipped_ = false;
};

TEST_F(BridgeScriptTest, FramedAnswersBecomeTheRowsAndDamagedOnesRejectWithText) {
  auto connection = vorlen::db::open_connection((dir_.path() / "s.db").string());
  vorlen::db::Database db(std::move(connection));
  // The rows mix quotes, control characters and non-ASCII text, a column named __proto__ that must
  // stay an ordinary key, a repeated column name n, and a text cast of a blob.
  const char* sql =
      "SELECT 'a\"b' || char(10, 8232) || '😀中' AS t, 1 AS n, 0.5 AS r, NULL AS z, 'x' AS \"__proto__\", "
      "2 AS n, CAST(x'41ff' AS TEXT) AS bad UNION ALL SELECT '', -3, 1e300, NULL, 'y', 4, 'é'";
  // The expected value is the JSON that the plain query path gives, so the framed answer must
  // decode to exactly the same rows.
  const std::string good = vorlen::db::to_framed(db.query_rows(sql, Json::array()));
  const std::string expected = vorlen::to_text(db.query(sql, Json::array()));
  // A framed answer is a JSON header line followed by the cells' text; text_start is that text
  // alone.
  const std::string text_start = good.substr(good.find('\n') + 1);

  struct Damaged {
    std::string body;
    const char* why;
  };
  const std::string head = good.substr(0, good.find('\n'));
  // Each body is a framed answer broken in one way, and why is the text the bridge must put in
  // parentheses in its rejection. The hand-written headers cover a count that does not match, a
  // fractional or negative count, a column that is not a string, a cell that is not a number, and
  // cell offsets that are negative or fractional.
  const std::vector<Damaged> damaged = {
      {good.substr(0, good.size() - 2), "text cell out of range"},  // the last cell, é, cut off
      {good + "x", "text left over"},
      {head, "no header"},
      {"", "no header"},
      {"{not json\n" + text_start, "header is not JSON"},
      {R"({"columns":["a"],"count":2,"cells":[1]})" "\nx", "header does not fit"},
      {R"({"columns":["a"],"count":1.5,"cells":[1]})" "\nx", "header does not fit"},
      {R"({"columns":[1],"count":1,"cells":[1]})" "\nx", "header does not fit"},
      {R"({"columns":["a"],"count":-1,"cells":[]})" "\n", "header does not fit"},
      {R"({"columns":["a"],"count":1,"cells":["x"]})" "\nx", "cell"},
      {R"({"columns":["a"],"count":1,"cells":[[1,2]]})" "\n", "cell"},
      {R"({"columns":["a"],"count":1,"cells":[-1]})" "\nx", "text cell out of range"},
      {R"({"columns":["a"],"count":1,"cells":[0.5]})" "\nx", "text cell out of range"},
      {"null\n", "header does not fit"},
  };
  // Every framed case, good or damaged, carries the framed marker so the bridge takes the framed
  // path.
  const std::string mark(vorlen::kFramedAnswer);
  Json cases = Json::array({mark + good});
  for (const auto& d : damaged) cases.push_back(mark + d.body);
  // A JSON ok answer and an err answer check the ordinary path; null checks a reply that is not a
  // string.
  cases.push_back(R"({"ok":[{"a":1}]})");
  cases.push_back(R"({"err":"no such table: x"})");
  cases.push_back(nullptr);

  const Json out = run(cases);
  if (skipped_) GTEST_SKIP() << "no node at " << NODE_PATH;
  ASSERT_EQ(out.size(), cases.size()) << out;
  // The first case must match the JSON path's text exactly and build only plain objects, so
  // __proto__ stays a key and does not become a prototype.
  EXPECT_EQ(out[0]["value"], expected);
  EXPECT_EQ(out[0]["plain"], true);
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i].why);
    EXPECT_EQ(out[1 + i]["rejected"], std::string("bridge: malformed answer (") + damaged[i].why + ")") << out[1 + i];
  }
  size_t k = 1 + damaged.size();
  EXPECT_EQ(out[k++]["value"], R"([{"a":1}])");
  EXPECT_EQ(out[k]["rejected"], "no such table: x");
  // A shell error rejects with the bare string, not with an Error object.
  EXPECT_EQ(out[k++]["type"], "string");
  EXPECT_EQ(out[k++]["rejected"], "bridge: malformed answer (not text)");
}

TEST_F(BridgeScriptTest, AnswersInPartsAreAskedForAtOnceAndJoinedInOrder) {
  auto connection = vorlen::db::open_connection((dir_.path() / "p.db").string());
  vorlen::db::Database db(std::move(connection));
  // Three rows, so that one row per part gives three parts.
  const char* sql = "SELECT '中' || char(8232) AS t, 1 AS n UNION ALL SELECT 'b\"', NULL UNION ALL SELECT '😀', 3";
  const vorlen::db::RowSet rows = db.query_rows(sql, Json::array());
  const std::string mark(vorlen::kFramedAnswer);
  std::vector<std::string> parts;
  // to_framed(rows, r, 1) frames the single row starting at r, so part r holds row r.
  for (size_t r = 0; r < 3; ++r) parts.push_back(mark + vorlen::db::to_framed(rows, r, 1));
  // The head names answer id 7 with 3 parts; the harness answers the ask for part i with parts[i].
  const std::string head = std::string(vorlen::kPartedAnswer) + R"({"id":7,"parts":3})";
  auto parted = [&](const std::string& h, std::vector<std::string> p) { return Json{{"head", h}, {"parts", p}}; };
  // Only part 1 is replaced, so each rejection comes from a single bad part.
  auto with_part1 = [&](const std::string& answer) {
    std::vector<std::string> p = parts;
    p[1] = answer;
    return parted(head, p);
  };
  const std::string pm(vorlen::kPartedAnswer);

  struct Bad {
    Json c;
    std::string why;  // the rejection
  };
  const std::vector<Bad> bad = {
      {with_part1(R"J({"err":"part: no such answer part (already taken, or dropped)"})J"),
       "part: no such answer part (already taken, or dropped)"},
      {with_part1(R"({"ok":[{"t":"x","n":2}]})"), "bridge: malformed answer (part is not rows)"},
      {with_part1(head), "bridge: malformed answer (part is not rows)"},
      {with_part1(parts[1] + "x"), "bridge: malformed answer (text left over)"},
      {parted(pm + "nope", parts), "bridge: malformed answer (parts head is not JSON)"},
      {parted(pm + R"({"id":7})", parts), "bridge: malformed answer (parts head does not fit)"},
      {parted(pm + R"({"id":7,"parts":0})", parts), "bridge: malformed answer (parts head does not fit)"},
      {parted(pm + R"({"id":-1,"parts":3})", parts), "bridge: malformed answer (parts head does not fit)"},
      {parted(pm + "null", parts), "bridge: malformed answer (parts head does not fit)"},
  };
  Json cases = Json::array({parted(head, parts)});
  for (const auto& b : bad) cases.push_back(b.c);

  const Json out = run(cases);
  if (skipped_) GTEST_SKIP() << "no node at " << NODE_PATH;
  ASSERT_EQ(out.size(), cases.size()) << out;
  EXPECT_EQ(out[0]["value"], vorlen::to_text(db.query(sql, Json::array())));
  EXPECT_EQ(out[0]["plain"], true);
  // The harness delays lower indexes longer, so the parts arrive in the order 2, 1, 0; the value
  // still matches the query's row order, and each index was asked for once before any part
  // arrived.
  EXPECT_EQ(out[0]["asked"], Json::parse("[[7,0],[7,1],[7,2]]"));  // all at once, each once
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].why);
    EXPECT_EQ(out[1 + i]["rejected"], bad[i].why) << out[1 + i];
    EXPECT_EQ(out[1 + i]["type"], "string");
  }
  // A failing part still leaves every part asked for, so the shell lets the answer go.
  EXPECT_EQ(out[1]["asked"].size(), 3u);
}

}  // namespace
