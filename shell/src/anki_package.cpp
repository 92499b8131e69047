/*
 * Builds an Anki package in memory from a JSON description. build_package checks the col object
 * and the notes list, then creates a fresh SQLite collection in memory with the schema-11 tables.
 * Inside one transaction it inserts one col row, and one notes row plus one cards row for each
 * note. The database is then serialized and stored, with an empty media map, in an uncompressed
 * zip archive made by zip_stored. strip_html and field_checksum derive the sort field and checksum
 * from a note's first field, and the member helpers turn a missing or wrongly typed JSON member
 * into a CommandError.
 */
#include "anki_package.h"

#include <glib.h>
#include <sqlite3.h>
#include <zlib.h>

#include <memory>
#include <unordered_set>

#include "command_error.h"

namespace vorlen::anki {

namespace {

// The layout of an Anki 2.1 collection (schema 11), which every Anki since 2.1 imports.
constexpr const char* kCollectionSchema = R"sql(
CREATE TABLE col (id integer primary key, crt integer not null, mod integer not null,
  scm integer not null, ver integer not null, dty integer not null, usn integer not null,
  ls integer not null, conf text not null, models text not null, decks text not null,
  dconf text not null, tags text not null);
CREATE TABLE notes (id integer primary key, guid text not null, mid integer not null,
  mod integer not null, usn integer not null, tags text not null, flds text not null,
  sfld integer not null, csum integer not null, flags integer not null, data text not null);
CREATE TABLE cards (id integer primary key, nid integer not null, did integer not null,
  ord integer not null, mod integer not null, usn integer not null, type integer not null,
  queue integer not null, due integer not null, ivl integer not null, factor integer not null,
  reps integer not null, lapses integer not null, left integer not null, odue integer not null,
  odid integer not null, flags integer not null, data text not null);
CREATE TABLE revlog (id integer primary key, cid integer not null, usn integer not null,
  ease integer not null, ivl integer not null, lastIvl integer not null, factor integer not null,
  time integer not null, type integer not null);
CREATE TABLE graves (usn integer not null, oid integer not null, type integer not null);
CREATE INDEX ix_notes_usn on notes (usn);
CREATE INDEX ix_cards_usn on cards (usn);
CREATE INDEX ix_revlog_usn on revlog (usn);
CREATE INDEX ix_cards_nid on cards (nid);
CREATE INDEX ix_cards_sched on cards (did, queue, due);
CREATE INDEX ix_revlog_cid on revlog (cid);
CREATE INDEX ix_notes_csum on notes (csum);
)sql";

// Separates a note's fields in the flds column; build_package turns any occurrence inside a field
// into a space, so the field count read back stays right.
constexpr char kFieldSeparator = '\x1f';

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Reads the connection's latest error text, so it must come right after the failing sqlite call.
[[noreturn]] void fail(sqlite3* db) { throw CommandError(std::string("anki package: ") + sqlite3_errmsg(db)); }

void run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db);
  return Statement(raw);
}

void bind_text(sqlite3_stmt* st, int i, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as to_text's result may be
  // destroyed right after binding.
  sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Every statement here is an INSERT, so any result but SQLITE_DONE is an error. Resetting and
// clearing the statement lets it be reused for the next note with no old values still bound.
void step(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) fail(db);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

// Takes one of Json's is_* predicates, so the typed getters share one check and message; a missing
// "crt", for example, gives "anki package: crt must be an integer".
const Json& member(const Json& object, const char* name, bool (Json::*is)() const noexcept, const char* what) {
  if (!object.is_object() || !object.contains(name) || !(object[name].*is)())
    throw CommandError(std::string("anki package: ") + name + " must be " + what);
  return object[name];
}

int64_t integer(const Json& object, const char* name) {
  return member(object, name, &Json::is_number_integer, "an integer").get<int64_t>();
}

const Json& object_member(const Json& object, const char* name) {
  return member(object, name, &Json::is_object, "an object");
}

std::string text_member(const Json& object, const char* name) {
  return member(object, name, &Json::is_string, "text").get<std::string>();
}

// One entity read at `at` ("&amp;" ...); appends its text and returns the length taken, 0 when
// there is none there.
size_t read_entity(std::string_view s, size_t at, std::string& out) {
  // Only these names are decoded. Any other entity returns 0 and its '&' is kept as plain text;
  // "&nbsp;" becomes an ordinary space.
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
      {"&nbsp;", " "}};
  for (const auto& [name, text] : kNamed) {
    if (s.substr(at, name.size()) == name) {
      out += text;
      return name.size();
    }
  }
  return 0;
}

}  // namespace

std::string strip_html(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const size_t end = html.find('>', i);
      // An unclosed '<' drops everything from it to the end, so "a<b" yields "a".
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (html[i] == '&') {
      // Decoded text goes straight to out and is never scanned again, so "&lt;b&gt;" stays as the
      // text "<b>" instead of being removed as a tag.
      if (const size_t taken = read_entity(html, i, out)) {
        i += taken;
        continue;
      }
    }
    out += html[i++];
  }
  const size_t first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

// Value for the csum column: the SHA-1 of the stripped field, with its first four digest bytes
// read big-endian; digest bytes 12 34 56 78 … give 0x12345678.
uint32_t field_checksum(std::string_view field) {
  const std::string text = strip_html(field);
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
}

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Writes each file uncompressed as a local header followed by its data, and collects a matching
// central directory entry that records that header's offset. The directory and the end record
// pointing to it are appended last. Sizes and offsets use 32 bits and counts use 16 bits.
std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  std::string directory;
  auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
  };
  for (const auto& [name, data] : files) {
    if (data.size() >= 0xffffffffu || out.size() >= 0xffffffffu)
      throw CommandError("anki package: too large for a zip archive");
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(data.size());
    // local header: version 2.0, no flags, stored, no date
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // DOS date: day 1 in the low five bits plus month 1 at bit 5 gives 0x21; year 0 stands for
    // 1980.
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<uint32_t>(name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += name;
  }
  // The end record gives the entry count twice (this disk and total), the directory's size and
  // start offset, and no comment.
  const auto directory_at = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(files.size()));
  put16(out, static_cast<uint32_t>(files.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_at);
  put16(out, 0);
  return out;
}

// crt and mod come from col, and conf, models, decks and dconf are written back as JSON text; ver
// is fixed at 11, scm is set to mod, and tags is an empty map.
std::string build_package(const Json& package) {
  const Json& col = object_member(package, "col");
  const Json& notes = member(package, "notes", &Json::is_array, "a list");
  const int64_t crt = integer(col, "crt");
  const int64_t col_mod = integer(col, "mod");

  sqlite3* raw = nullptr;
  // SQLite may hand back a handle even when opening fails, so it is closed here, since Db does not
  // own it yet.
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    throw CommandError("anki package: cannot open a collection in memory");
  }
  Db db(raw);
  run(raw, kCollectionSchema);
  run(raw, "BEGIN");
  {
    Statement st = prepare(raw,
                           "INSERT INTO col VALUES (1, ?, ?, ?, 11, 0, 0, 0, ?, ?, ?, ?, '{}')");
    sqlite3_bind_int64(st.get(), 1, crt);
    sqlite3_bind_int64(st.get(), 2, col_mod);
    sqlite3_bind_int64(st.get(), 3, col_mod);
    bind_text(st.get(), 4, to_text(object_member(col, "conf")));
    bind_text(st.get(), 5, to_text(object_member(col, "models")));
    bind_text(st.get(), 6, to_text(object_member(col, "decks")));
    bind_text(st.get(), 7, to_text(object_member(col, "dconf")));
    step(raw, st.get());
  }
  Statement note_st = prepare(raw, "INSERT INTO notes VALUES (?, ?, ?, ?, -1, '', ?, ?, ?, 0, '')");
  // One card for each note: ordinal 0, type and queue 0, in deck did at position due. It reuses
  // the note's id, which the separate cards table allows.
  Statement card_st =
      prepare(raw, "INSERT INTO cards VALUES (?, ?, ?, 0, ?, -1, 0, 0, ?, 0, 0, 0, 0, 0, 0, 0, 0, '')");
  std::unordered_set<int64_t> ids;
  std::unordered_set<std::string> guids;
  for (const Json& note : notes) {
    const int64_t id = integer(note, "id");
    const std::string guid = text_member(note, "guid");
    if (id <= 0 || !ids.insert(id).second) throw CommandError("anki package: note ids must be positive and unique");
    if (guid.empty() || !guids.insert(guid).second) throw CommandError("anki package: note guids must be unique");
    const Json& fields = member(note, "fields", &Json::is_array, "a list");
    if (fields.empty()) throw CommandError("anki package: a note needs fields");
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].is_string()) throw CommandError("anki package: fields must be text");
      // For example, fields "a" and "b\x1fc" are joined as "a", the separator, then "b c".
      std::string field = fields[i].get<std::string>();
      // the separator cannot be part of a field
      for (char& c : field)
        if (c == kFieldSeparator) c = ' ';
      if (i > 0) joined += kFieldSeparator;
      joined += field;
    }
    // The sort field and checksum use the first field as given, without the separator replacement,
    // and with its HTML stripped.
    const std::string first = fields[0].get<std::string>();
    const int64_t mod = integer(note, "mod");
    bind_text(note_st.get(), 2, guid);
    sqlite3_bind_int64(note_st.get(), 1, id);
    sqlite3_bind_int64(note_st.get(), 3, integer(note, "mid"));
    sqlite3_bind_int64(note_st.get(), 4, mod);
    bind_text(note_st.get(), 5, joined);
    bind_text(note_st.get(), 6, strip_html(first));
    sqlite3_bind_int64(note_st.get(), 7, field_checksum(first));
    step(raw, note_st.get());
    sqlite3_bind_int64(card_st.get(), 1, id);
    sqlite3_bind_int64(card_st.get(), 2, id);
    sqlite3_bind_int64(card_st.get(), 3, integer(note, "did"));
    sqlite3_bind_int64(card_st.get(), 4, mod);
    sqlite3_bind_int64(card_st.get(), 5, integer(note, "due"));
    step(raw, card_st.get());
  }
  run(raw, "COMMIT");

  sqlite3_int64 size = 0;
  // Copies the whole main database into one buffer allocated by SQLite, which is freed once its
  // bytes are copied into collection.
  unsigned char* bytes = sqlite3_serialize(raw, "main", &size, 0);
  if (!bytes) throw CommandError("anki package: cannot write the collection");
  std::string collection(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  // The archive holds the SQLite file as collection.anki2 and a media map; "{}" means the package
  // has no media files.
  return zip_stored({{"collection.anki2", collection}, {"media", "{}"}});
}

}  // namespace vorlen::anki
