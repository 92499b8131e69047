// The injected bridge script run under Node with a fake message channel and fetch: what the page
// makes of every answer the shell may give, and of bodies that came back damaged.
#include <fstream>

#include "bridge.h"
#include "database.h"
#include "process.h"
#include "test_support.h"

using vorlen::Json;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Each case: the answer line the shell replies with and, when it names a body, what fetching
// that body gives (status and bytes, or a network failure). The outcome of invoke per case.
constexpr const char* kHarness = R"JS(
const fs = require("fs");
const [scriptPath, casesPath] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(casesPath, "utf8"));
globalThis.window = globalThis;
new Response("");  // Node loads its fetch classes lazily, with the real JSON.parse
let current;
const fetched = [];
window.fetch = async (url, init) => {
  fetched.push({ url, cache: init && init.cache });
  if (current.body === null) throw new TypeError("network failure");
  return new Response(Buffer.from(current.body, "hex"), { status: current.status });
};
globalThis.__post = async () => current.answer;
eval(fs.readFileSync(scriptPath, "utf8"));
// Page code replacing these later must not change what an answer holds.
window.fetch = async () => { throw new Error("replaced fetch used"); };
JSON.parse = () => { throw new Error("replaced JSON.parse used"); };
(async () => {
  const out = [];
  for (const c of cases) {
    current = c;
    try {
      const value = await window.shellBridge.core.invoke("db_query", { sql: "", params: [] });
      const plain = Array.isArray(value) && value.every((r) => Object.getPrototypeOf(r) === Object.prototype);
      out.push({ value: JSON.stringify(value), plain });
    } catch (e) {
      out.push({ rejected: e, type: typeof e });
    }
  }
  process.stdout.write(JSON.stringify({ out, fetched }));
})();
)JS";

class BridgeScriptTest : public ::testing::Test {
 protected:
  Json run(const Json& cases) {
    if (!std::ifstream(NODE_PATH)) {
      skipped_ = true;
      return Json();
    }
    const auto script = dir_.path() / "bridge.js", harness = dir_.path() / "harness.js",
               cases_file = dir_.path() / "cases.json";
    std::ofstream(script) << vorlen::bridge_script("(text) => globalThis.__post(text)", "tok", "0.1.0");
    std::ofstream(harness) << kHarness;
    std::ofstream(cases_file) << cases.dump();
    const auto r = vorlen::test::run_process({NODE_PATH, harness.string(), script.string(), cases_file.string()},
                                             "", {}, dir_.str());
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out);
  }
  vorlen::test::TempDir dir_;
  bool skipped_ = false;
};

Json body_case(const std::string& body, int status = 200, const char* form = "rows") {
  return {{"answer", vorlen::to_text(Json{{"fetch", "0123abcd"}, {"form", form}})}, {"status", status}, {"body", hex(body)}};
}

TEST_F(BridgeScriptTest, FramedBodiesBecomeTheRowsAndDamagedOnesRejectWithText) {
  auto connection = vorlen::db::open_connection((dir_.path() / "s.db").string());
  vorlen::db::Database db(std::move(connection));
  const char* sql =
      "SELECT 'a\"b' || char(10, 8232) || '😀中' AS t, 1 AS n, 0.5 AS r, NULL AS z, 'x' AS \"__proto__\", "
      "2 AS n, CAST(x'41ff' AS TEXT) AS bad UNION ALL SELECT '', -3, 1e300, NULL, 'y', 4, 'é'";
  const std::string good = vorlen::db::to_framed(db.query_rows(sql, Json::array()));
  const std::string expected = vorlen::to_text(db.query(sql, Json::array()));
  const std::string text_start = good.substr(good.find('\n') + 1);

  struct Damaged {
    std::string body;
    const char* why;
  };
  const std::string head = good.substr(0, good.find('\n'));
  const std::vector<Damaged> damaged = {
      {good.substr(0, good.size() - 2), "text cell out of range"},  // the last cell, é, cut off
      {good.substr(0, good.size() - 1), "not UTF-8"},
      {good + "x", "text left over"},
      {head, "no header"},
      {"{not json\n" + text_start, "header is not JSON"},
      {R"({"columns":["a"],"count":2,"cells":[1]})" "\nx", "header does not fit"},
      {R"({"columns":["a"],"count":1.5,"cells":[1]})" "\nx", "header does not fit"},
      {R"({"columns":[1],"count":1,"cells":[1]})" "\nx", "header does not fit"},
      {R"({"columns":["a"],"count":1,"cells":["x"]})" "\nx", "cell"},
      {R"({"columns":["a"],"count":1,"cells":[[1,2]]})" "\n", "cell"},
      {R"({"columns":["a"],"count":1,"cells":[-1]})" "\nx", "text cell out of range"},
      {R"({"columns":["a"],"count":1,"cells":[0.5]})" "\nx", "text cell out of range"},
      {R"({"columns":["a"],"count":1,"cells":[1]})" "\n\xff", "not UTF-8"},
      {"null\n", "header does not fit"},
  };
  Json cases = Json::array({body_case(good)});
  for (const auto& d : damaged) cases.push_back(body_case(d.body));
  cases.push_back(body_case("gone", 404));
  cases.push_back({{"answer", R"({"fetch":"0123abcd","form":"rows"})"}, {"status", 200}, {"body", nullptr}});
  cases.push_back(body_case(R"({"big":[1,"two"]})", 200, "json"));
  cases.push_back(body_case(R"({"big":)", 200, "json"));
  cases.push_back({{"answer", R"({"ok":[{"a":1}]})"}, {"status", 200}, {"body", ""}});
  cases.push_back({{"answer", R"({"err":"no such table: x"})"}, {"status", 200}, {"body", ""}});
  cases.push_back({{"answer", R"({"fetch":7})"}, {"status", 200}, {"body", ""}});

  const Json result = run(cases);
  if (skipped_) GTEST_SKIP() << "no node at " << NODE_PATH;
  const Json& out = result["out"];
  ASSERT_EQ(out.size(), cases.size()) << result;
  EXPECT_EQ(out[0]["value"], expected);
  EXPECT_EQ(out[0]["plain"], true);
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i].why);
    EXPECT_EQ(out[1 + i]["rejected"], std::string("bridge: malformed answer (") + damaged[i].why + ")") << out[1 + i];
  }
  size_t k = 1 + damaged.size();
  EXPECT_EQ(out[k++]["rejected"], "bridge: answer body unavailable (404)");
  EXPECT_EQ(out[k++]["rejected"], "bridge: answer body unavailable");
  EXPECT_EQ(out[k++]["value"], R"({"big":[1,"two"]})");
  EXPECT_EQ(out[k++]["rejected"], "bridge: malformed answer (body is not JSON)");
  EXPECT_EQ(out[k++]["value"], R"([{"a":1}])");
  EXPECT_EQ(out[k]["rejected"], "no such table: x");
  EXPECT_EQ(out[k++]["type"], "string");
  EXPECT_EQ(out[k++]["rejected"], "bridge: malformed answer (answer id)");
  // Bodies are asked for at the answer path, past any cache.
  ASSERT_FALSE(result["fetched"].empty());
  for (const auto& f : result["fetched"]) {
    EXPECT_EQ(f["url"], std::string(vorlen::kAnswerPath) + "0123abcd");
    EXPECT_EQ(f["cache"], "no-store");
  }
}

}  // namespace
