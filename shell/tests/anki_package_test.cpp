// The Anki package read back: the zip opened by its own directory, the collection opened with
// SQLite and checked against the Anki 2.1 layout.
#include <sqlite3.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>

#include "anki_connect.h"
#include "anki_package.h"
#include "command_error.h"
#include "test_support.h"

using vorlen::CommandError;
using vorlen::Json;

namespace {

// Little-endian, as zip stores its fields: bytes 34 12 give 0x1234, and u32 joins two of these.
uint32_t u16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t u32(const std::string& s, size_t at) { return u16(s, at) | (u16(s, at + 2) << 16); }

// name -> bytes, read through the central directory as an unzip tool would, each entry's CRC
// checked.
std::map<std::string, std::string> unzip(const std::string& zip) {
  std::map<std::string, std::string> files;
  // The end-of-central-directory record is searched from the back; it is 22 bytes long before any
  // comment, hence the bound.
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > zip.size()) throw std::runtime_error("no end record");
  // The total entry count sits at offset 10 of that record and the directory's start at offset 16.
  const uint32_t count = u16(zip, end + 10);
  size_t at = u32(zip, end + 16);
  for (uint32_t i = 0; i < count; ++i) {
    if (u32(zip, at) != 0x02014b50) throw std::runtime_error("bad directory entry");
    // Fixed central-directory offsets: method at 10, CRC at 16, compressed size at 20, name, extra
    // and comment lengths at 28 to 32, local header offset at 42, name from 46.
    const uint32_t method = u16(zip, at + 10), crc = u32(zip, at + 16), size = u32(zip, at + 20);
    const uint32_t name_len = u16(zip, at + 28), extra = u16(zip, at + 30), comment = u16(zip, at + 32);
    const uint32_t local = u32(zip, at + 42);
    const std::string name = zip.substr(at + 46, name_len);
    // Only stored (method 0) entries are read, so the compressed size read above is also the
    // data's length.
    if (method != 0) throw std::runtime_error("compressed entry");
    if (u32(zip, local) != 0x04034b50) throw std::runtime_error("bad local header");
    // Data starts after the 30-byte local header plus the local name and extra lengths, which need
    // not match the directory's.
    const size_t data = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    std::string bytes = zip.substr(data, size);
    if (crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()) != crc)
      throw std::runtime_error("bad crc for " + name);
    files[name] = std::move(bytes);
    // The next directory entry follows this one's name, extra field and comment.
    at += 46 + name_len + extra + comment;
  }
  return files;
}

struct Collection {
  explicit Collection(const std::string& bytes) {
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // With FREEONCLOSE SQLite takes the buffer and frees it itself, so it must come from
    // sqlite3_malloc64 rather than point into bytes; READONLY keeps the tests from changing it.
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    EXPECT_EQ(sqlite3_deserialize(db, "main", copy, bytes.size(), bytes.size(),
                                  SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY),
              SQLITE_OK);
  }
  ~Collection() { sqlite3_close(db); }
  // Each row as text columns joined by '|'.
  std::vector<std::string> rows(const char* sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // A failed prepare leaves st null: the loop is skipped, finalizing a null statement does
    // nothing, rows comes back empty and the EXPECT records the error.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c) row += '|';
        const unsigned char* text = sqlite3_column_text(st, c);
        // SQL NULL shows as the text NULL, so it stays apart from an empty string.
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db = nullptr;
};

// Two notes in deck 42 with due 1 and 2; the first's last field holds a 0x1f that the package must
// turn into a space, the second's first field holds markup and an entity for the stripped sort
// field.
Json description() {
  return Json::parse(R"json({
    "col": {"crt": 1767225600, "mod": 1767225600123,
            "conf": {"curModel": 1700000000001},
            "models": {"1700000000001": {"id": 1700000000001, "name": "墨匣", "type": 0,
              "flds": [{"name": "Term", "ord": 0}, {"name": "Category", "ord": 1}, {"name": "Card", "ord": 2},
                       {"name": "Card (other language)", "ord": 3}, {"name": "Source sentence", "ord": 4}],
              "tmpls": [{"name": "Card 1", "ord": 0, "qfmt": "{{Term}}", "afmt": "{{FrontSide}}"}]}},
            "decks": {"1": {"id": 1, "name": "Default"}, "42": {"id": 42, "name": "墨匣::术语"}},
            "dconf": {"1": {"id": 1, "name": "Default"}}},
    "notes": [
      {"id": 1767225600000, "guid": "JbcHOVzxyVB", "mid": 1700000000001, "mod": 1767225600, "did": 42,
       "due": 1, "fields": ["Kubernetes", "术语", "<h3>定义</h3><p>编排</p>", "", "It schedules.\u001fx"]},
      {"id": 1767225600001, "guid": "other", "mid": 1700000000001, "mod": 1767225600, "did": 42,
       "due": 2, "fields": ["A &amp; <b>B</b>", "术语", "", "", ""]}
    ]})json");
}

TEST(AnkiPackage, ZipHoldsTheCollectionAndAnEmptyMediaMap) {
  const auto files = unzip(vorlen::anki::build_package(description()));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("media"), "{}");
  // The collection must be a SQLite database, which starts with this 16-byte header.
  EXPECT_EQ(files.at("collection.anki2").substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST(AnkiPackage, CollectionFollowsTheAnki21Layout) {
  const auto files = unzip(vorlen::anki::build_package(description()));
  Collection c(files.at("collection.anki2"));
  EXPECT_EQ(c.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"cards", "col", "graves", "notes", "revlog"}));
  // The col row takes crt and mod from the description, with ver 11, usn 0 and an empty tags
  // object.
  EXPECT_EQ(c.rows("SELECT id, crt, mod, ver, usn, tags FROM col"),
            (std::vector<std::string>{"1|1767225600|1767225600123|11|0|{}"}));
  const Json models = Json::parse(c.rows("SELECT models FROM col")[0]);
  const Json& model = models.at("1700000000001");
  EXPECT_EQ(model.at("flds").size(), 5u);
  EXPECT_EQ(model.at("flds")[4].at("name"), "Source sentence");
  EXPECT_EQ(Json::parse(c.rows("SELECT decks FROM col")[0]).at("42").at("name"), "墨匣::术语");
  EXPECT_TRUE(Json::parse(c.rows("SELECT dconf FROM col")[0]).contains("1"));

  // guid, model, the fields joined by 0x1f (one inside a field made a space), sort field and
  // checksum of the stripped first field
  EXPECT_EQ(c.rows("SELECT id, guid, mid, usn, flds, sfld, csum, flags FROM notes ORDER BY id"),
            (std::vector<std::string>{
                "1767225600000|JbcHOVzxyVB|1700000000001|-1|Kubernetes\x1f术语\x1f<h3>定义</h3><p>编排</p>\x1f\x1fIt "
                "schedules. x|Kubernetes|3202403077|0",
                "1767225600001|other|1700000000001|-1|A &amp; <b>B</b>\x1f术语\x1f\x1f\x1f|A & B|3514484016|0"}));
  // one new card per note, in its deck, in order
  EXPECT_EQ(c.rows("SELECT id, nid, did, ord, type, queue, due, ivl, reps FROM cards ORDER BY due"),
            (std::vector<std::string>{"1767225600000|1767225600000|42|0|0|0|1|0|0",
                                      "1767225600001|1767225600001|42|0|0|0|2|0|0"}));
  // integrity_check returns the single row ok when the deserialized file is whole.
  EXPECT_EQ(c.rows("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// Building twice from the same description must give byte-identical zips.
TEST(AnkiPackage, TheSameNotesGiveTheSameCollection) {
  EXPECT_EQ(vorlen::anki::build_package(description()), vorlen::anki::build_package(description()));
}

// Each case changes one thing in a fresh copy of the description; every one must make
// build_package throw CommandError, and the label names the case that did not.
TEST(AnkiPackage, ADescriptionOfAnotherShapeIsRefused) {
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"no notes", [](Json& d) { d.erase("notes"); }},
      {"text id", [](Json& d) { d["notes"][0]["id"] = "1"; }},
      {"repeated guid", [](Json& d) { d["notes"][1]["guid"] = "JbcHOVzxyVB"; }},
      {"repeated id", [](Json& d) { d["notes"][1]["id"] = d["notes"][0]["id"]; }},
      {"field no text", [](Json& d) { d["notes"][0]["fields"][1] = 5; }},
      {"no fields", [](Json& d) { d["notes"][0]["fields"] = Json::array(); }},
      {"models no object", [](Json& d) { d["col"]["models"] = "x"; }},
  };
  for (const auto& [what, change] : cases) {
    Json d = description();
    change(d);
    EXPECT_THROW(vorlen::anki::build_package(d), CommandError) << what;
  }
}

TEST(AnkiPackage, StrippedTextAndChecksumAsAnkiComputesThem) {
  EXPECT_EQ(vorlen::anki::strip_html(" <p>A &amp; B</p>\n"), "A & B");
  // Only the named entities and &#39; are decoded; an unknown one stays as written.
  EXPECT_EQ(vorlen::anki::strip_html("x &lt;y&gt; &quot;z&quot; &#39;w&#39; &unknown;"), "x <y> \"z\" 'w' &unknown;");
  // The same value as the csum of the first note, whose stripped first field is Kubernetes.
  EXPECT_EQ(vorlen::anki::field_checksum("Kubernetes"), 3202403077u);
  EXPECT_EQ(vorlen::anki::base64("Anki"), "QW5raQ==");
}

// Unlike the model-server rules, https, any other host, credentials, a path beyond / and a query
// are all refused, as are other schemes and text that is no address.
TEST(AnkiConnect, OnlyAPlainHttpAddressOnThisComputerIsUsed) {
  for (const char* ok : {"http://127.0.0.1:8765", "http://localhost:8765/", "http://[::1]:9"})
    EXPECT_EQ(vorlen::anki::connect_refusal(ok), "") << ok;
  for (const char* refused : {"https://127.0.0.1:8765", "http://example.org:8765", "http://10.0.0.2:8765",
                              "http://u:p@127.0.0.1:8765", "http://127.0.0.1:8765/x", "http://127.0.0.1:8765/?a=1",
                              "file:///etc/passwd", "not an address"})
    EXPECT_NE(vorlen::anki::connect_refusal(refused), "") << refused;
  // connect_url follows VORLEN_ANKI_CONNECT_URL when the environment sets it and falls back to the
  // local default otherwise, so the test holds either way.
  EXPECT_EQ(vorlen::anki::connect_url(), std::getenv("VORLEN_ANKI_CONNECT_URL") ? std::getenv("VORLEN_ANKI_CONNECT_URL")
                                                                                  : "http://127.0.0.1:8765");
}

}  // namespace
