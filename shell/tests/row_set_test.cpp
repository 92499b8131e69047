// Rows written straight from the engine: the JSON text must be what the Json value path gives,
// and the framed form must take apart into the same rows.
#include <string>
#include <vector>

#include "database.h"
#include "row_set.h"
#include "test_support.h"
#include "utf8.h"

using vorlen::Json;
using vorlen::db::Database;
using vorlen::db::RowSet;

namespace {

// Each test gets a fresh database file with the schema applied.
class RowSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = vorlen::db::open_connection((dir_.path() / "rows.db").string());
    vorlen::db::bring_schema_up_to_date(connection.get());
    db_ = std::make_unique<Database>(std::move(connection));
  }
  vorlen::test::TempDir dir_;
  std::unique_ptr<Database> db_;
};

// Cells that have gone wrong in hand-written JSON before, one statement per row of the table.
const char* const kTrickyQueries[] = {
    R"(SELECT 'say "hi"' AS q, 'back\slash\' AS b, '' AS empty)",
    "SELECT char(1, 8, 9, 10, 12, 13, 31, 127) AS controls, CAST(x'410042' AS TEXT) AS nul",
    "SELECT char(8232, 8233) AS separators, '中文 😀' || char(8238) AS wide, char(65279) || 'x' AS bom",
    "SELECT CAST(x'41ff42c0afeda080e4b8' AS TEXT) AS broken, CAST(x'30313233343536373839ff' AS TEXT) AS late",
    "SELECT 9e999 AS inf, -9e999 AS neg_inf, 0.1 AS tenth, 1e300 AS huge, -0.0 AS neg_zero, 3.0 AS whole, 5e-324 AS tiny",
    "SELECT 9223372036854775807 AS max, -9223372036854775808 AS min, 9007199254740993 AS past_double, 0 AS zero",
    "SELECT x'00ff' AS blob, NULL AS absent",
    "SELECT 1 AS a, 2 AS b, 3 AS a, 'x' AS \"__proto__\", 4 AS \"1\", 5 AS \"na\"\"me\"",
    "SELECT 1 AS a WHERE 0",
    "UPDATE terms SET pinned = 1",
    "",
    "SELECT value AS v, key AS \"中\", length(value) AS n FROM (SELECT 'k1' AS key, 'one' AS value UNION ALL "
    "SELECT 'k2', NULL UNION ALL SELECT 'k3', 'three \"3\"' UNION ALL SELECT 'k4', CAST(x'ff' AS TEXT))",
};

// For every query, the directly written text must match to_text of the Json value byte for byte
// and parse back to the same value. This includes statements that return no rows.
TEST_F(RowSetTest, JsonTextIsByteForByteWhatTheJsonValueGives) {
  for (const char* sql : kTrickyQueries) {
    SCOPED_TRACE(sql);
    const Json expected = db_->query(sql, Json::array());
    const std::string written = vorlen::db::to_json_text(db_->query_rows(sql, Json::array()));
    EXPECT_EQ(written, vorlen::to_text(expected));
    EXPECT_EQ(Json::parse(written), expected);
  }
}

// Parameters of every JSON kind, including an object, must bind the same way on both paths.
TEST_F(RowSetTest, ParametersBindAsForTheJsonValue) {
  const char* sql = "SELECT ? AS a, ? AS b, ? AS c, ? AS d";
  const Json params = Json::parse(R"([1.5, "x\"y", {"k": [1, null]}, null])");
  EXPECT_EQ(vorlen::db::to_json_text(db_->query_rows(sql, params)), vorlen::to_text(db_->query(sql, params)));
}

TEST(JsonString, EscapesAtEveryOffsetOfALongRun) {
  // The escaper looks at eight bytes at a time; each special byte is tried at every position.
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', ' '}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = special;
      text += "中文";
      std::string written;
      vorlen::db::append_json_string(written, text);
      EXPECT_EQ(written, Json(text).dump()) << int(special) << " at " << at;
    }
  }
}

TEST(Utf8, LossyAndUtf16LengthAcrossLongRuns) {
  // A lone 0xff and a truncated sequence at the end each become one U+FFFD (EF BF BD).
  EXPECT_EQ(vorlen::utf8_lossy("0123456789\xff" "abcdefghij\xe4\xb8"),
            "0123456789\xEF\xBF\xBD" "abcdefghij\xEF\xBF\xBD");
  EXPECT_EQ(vorlen::utf8_lossy("abcdefgh中文abcdefgh"), "abcdefgh中文abcdefgh");
  struct Case {
    const char* text;
    size_t units;
  };
  // Counts are UTF-16 units: an emoji is 2 and é is 1. So "a😀中" plus U+FFFD is 1+2+1+1 = 5.
  for (const Case& c : {Case{"", 0}, Case{"abc", 3}, Case{"中文", 2}, Case{"😀", 2}, Case{"a😀中\xEF\xBF\xBD", 5},
                        Case{"\xC3\xA9", 1}})
    EXPECT_EQ(vorlen::utf16_length(c.text), c.units) << c.text;
}

// The page's reading of the framed form, done again here: header, then text cut by lengths.
std::u16string to_utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, otherwise four.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte keeps its low 7-n bits. For n=3 the mask is 0xFF>>4 = 0x0F.
    uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Code points past the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // A high surrogate is combined with the unit after it, and the index moves past both.
    if (cp >= 0xD800 && cp < 0xDC00) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) out += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000)
      out += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    else
      out += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return out;
}

// The header line holds columns, count and one cell per column per row. Everything after the
// newline is all text cells joined, each given in the header as its length in UTF-16 units. A
// number is boxed in a one-element array, and other cells are null. Any mismatch throws.
Json read_framed(const std::string& body) {
  const size_t end = body.find('\n');
  if (end == std::string::npos) throw std::runtime_error("no header");
  const Json head = Json::parse(body.substr(0, end));
  const std::u16string text = to_utf16(body.substr(end + 1));
  const Json& columns = head.at("columns");
  const Json& cells = head.at("cells");
  const size_t count = head.at("count").get<size_t>();
  if (cells.size() != count * columns.size()) throw std::runtime_error("cells");
  Json rows = Json::array();
  size_t at = 0, k = 0;
  for (size_t r = 0; r < count; ++r) {
    Json row = Json::object();
    for (const auto& name : columns) {
      const Json& cell = cells[k++];
      Json value;
      if (cell.is_number_unsigned()) {
        const auto units = cell.get<size_t>();
        // Lengths are UTF-16 units, so the text is cut after conversion. "😀a", for example, is 3
        // units.
        if (at + units > text.size()) throw std::runtime_error("text cell out of range");
        value = to_utf8(text.substr(at, units));
        at += units;
      } else if (cell.is_array() && cell.size() == 1 && cell[0].is_number()) {
        value = cell[0];
      } else if (!cell.is_null()) {
        throw std::runtime_error("cell");
      }
      row[name.get<std::string>()] = value;
    }
    rows.push_back(row);
  }
  // All text must be used up by the cells; anything left over means the header lengths were wrong.
  if (at != text.size()) throw std::runtime_error("text left over");
  return rows;
}

TEST_F(RowSetTest, FramedFormTakesApartIntoTheSameRows) {
  for (const char* sql : kTrickyQueries) {
    SCOPED_TRACE(sql);
    const std::string body = vorlen::db::to_framed(db_->query_rows(sql, Json::array()));
    EXPECT_EQ(read_framed(body), db_->query(sql, Json::array()));
  }
}

TEST_F(RowSetTest, FramedHeaderHoldsLengthsInUtf16UnitsAndNumbersBoxed) {
  const std::string body = vorlen::db::to_framed(db_->query_rows(
      "SELECT '😀a' AS t, 7 AS i, 0.5 AS r, NULL AS n, 9e999 AS inf, x'01' AS b, 'é\"' AS u, 2 AS t",
      Json::array()));
  // Tracing the cells: '😀a' is 3 units, 7 and 0.5 are boxed, and NULL, infinity and the blob are
  // null. 'é"' is 2 units, and the repeated column name t is kept twice.
  EXPECT_EQ(body, "{\"columns\":[\"t\",\"i\",\"r\",\"n\",\"inf\",\"b\",\"u\",\"t\"],\"count\":1,"
                  "\"cells\":[3,[7],[0.5],null,null,null,2,[2]]}\n😀aé\"");
  // With no rows, cells is empty and nothing follows the newline.
  EXPECT_EQ(vorlen::db::to_framed(db_->query_rows("SELECT 1 AS a WHERE 0", Json::array())),
            "{\"columns\":[\"a\"],\"count\":0,\"cells\":[]}\n");
}

TEST_F(RowSetTest, RowRangesFrameTheirOwnRowsAndSplitIntoWholeRows) {
  // Rows of 4 text bytes, a NULL, and 6 more bytes; the middle row's text is multi-byte.
  const RowSet rows = db_->query_rows(
      "SELECT 'ab' || 'cd' AS a, NULL AS n, 'xyz' || 'uvw' AS b "
      "UNION ALL SELECT '中', 7, '😀' UNION ALL SELECT 'pqrs', NULL, 'tuvwxy'", Json::array());
  const Json all = db_->query("SELECT 'ab' || 'cd' AS a, NULL AS n, 'xyz' || 'uvw' AS b "
                              "UNION ALL SELECT '中', 7, '😀' UNION ALL SELECT 'pqrs', NULL, 'tuvwxy'", Json::array());
  // Every range of first and count within the three rows must frame exactly those rows. The full
  // range must equal framing the whole set.
  for (size_t first = 0; first <= 3; ++first) {
    for (size_t count = 0; first + count <= 3; ++count) {
      SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(count));
      Json expected = Json::array();
      for (size_t r = first; r < first + count; ++r) expected.push_back(all[r]);
      EXPECT_EQ(read_framed(vorlen::db::to_framed(rows, first, count)), expected);
    }
  }
  EXPECT_EQ(vorlen::db::to_framed(rows, 0, 3), vorlen::db::to_framed(rows));

  using Runs = std::vector<std::pair<size_t, size_t>>;
  struct Case { size_t bytes; Runs runs; };
  // Counting text bytes, the rows hold 10, 7 and 10. A part closes once its running total reaches
  // the size, so at 17 the first two rows (10+7) fill one part.
  const Case cases[] = {
      {1, {{0, 1}, {1, 1}, {2, 1}}},   // every row is past the size on its own
      {10, {{0, 1}, {1, 2}}},          // 10 bytes end a part; 7 + 10 do too
      {17, {{0, 2}, {2, 1}}},
      {100, {{0, 3}}},                 // everything in one part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(vorlen::db::split_rows(rows, c.bytes), c.runs);
  }
  // An empty result still gives one empty run.
  EXPECT_EQ(vorlen::db::split_rows(db_->query_rows("SELECT 1 AS a WHERE 0", Json::array()), 10), (Runs{{0, 0}}));
}

TEST(RowSetBlocks, TextCellsKeepTheirBytesWhereverTheirBlockEnds) {
  // Cells of every size around the block sizes, ill-formed bytes that triple, and one cell
  // larger than any block; each cell must still read back as written once all are in.
  RowSet rows({"t"});
  std::vector<std::string> expected;
  size_t n = 0;
  auto add = [&](std::string bytes, std::string as) {
    rows.add_text(bytes);
    expected.push_back(std::move(as));
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each size adds three cells. One is plain letters, one is size/7+1 bytes of 0xFF that each
  // become a three-byte replacement, and one is a Chinese character plus a letter.
  for (size_t size : {size_t{1}, size_t{100}, size_t{40000}, size_t{30000}, size_t{0}, size_t{70000}, size_t{1} << 20,
                      size_t{3} << 20, size_t{5} << 20, size_t{7}}) {
    const char letter = static_cast<char>('a' + n++ % 26);
    add(std::string(size, letter), std::string(size, letter));
    std::string bad(size / 7 + 1, '\xFF');
    std::string as;
    for (size_t i = 0; i < bad.size(); ++i) as += fffd;
    add(bad, as);
    add("中" + std::string(1, letter), "中" + std::string(1, letter));
  }
  ASSERT_EQ(rows.row_count(), expected.size());
  size_t total = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(rows.cells()[i].view(), expected[i]) << "cell " << i;
    total += expected[i].size();
  }
  // text_size counts the stored bytes after replacement, not the bytes passed in.
  EXPECT_EQ(rows.text_size(), total);

  // Moved, the cells still point at their text.
  RowSet moved(std::move(rows));
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(moved.cells()[i].view(), expected[i]) << "cell " << i;
  Json json = Json::array();
  for (const auto& e : expected) json.push_back({{"t", e}});
  // The moved set must still give the same text and framed form as the expected rows.
  EXPECT_EQ(vorlen::db::to_json_text(moved), vorlen::to_text(json));
  EXPECT_EQ(read_framed(vorlen::db::to_framed(moved)), json);
}

}  // namespace
