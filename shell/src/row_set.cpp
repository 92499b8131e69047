/*
 * Builds a result table cell by cell and writes it out for the page in one of two forms: a JSON
 * array of objects, or a framed form with a JSON header line followed by raw text. Cells are
 * appended row by row into one flat vector, so row r, column c is cell r × width + c, and the
 * writers and split_rows all index it that way. A text cell points into a list of reserved blocks,
 * which is why a block must never reallocate once a cell points into it. The {first, count} pairs
 * that split_rows returns match the arguments of the ranged to_framed.
 */
#include "row_set.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json.h"
#include "utf8.h"

namespace vorlen::db {

RowSet::RowSet(const std::vector<std::string>& columns) {
  columns_.reserve(columns.size());
  // Column names get the same utf8_lossy repair as text cells, so the framed header and the object
  // keys are valid UTF-8 when append_json_string escapes them.
  for (const auto& name : columns) columns_.push_back(utf8_lossy(name));
}

// A default Cell has Kind::null and an untouched union, which both writers turn into null without
// reading the union.
void RowSet::add_null() { cells_.emplace_back(); }

void RowSet::add_integer(int64_t value) {
  Cell& cell = cells_.emplace_back();
  cell.kind = Kind::integer;
  cell.integer = value;
}

void RowSet::add_real(double value) {
  // NaN and the infinities have no JSON form, so they are stored as null, the same as a NULL from
  // the engine.
  if (!std::isfinite(value)) return add_null();
  Cell& cell = cells_.emplace_back();
  cell.kind = Kind::real;
  cell.real = value;
}

void RowSet::add_text(std::string_view bytes) {
  Cell& cell = cells_.emplace_back();
  cell.kind = Kind::text;
  cell.text = {nullptr, 0};
  // An empty text keeps a null pointer and size zero; view() then gives an empty view, and no
  // block is touched or created.
  if (bytes.empty()) return;
  // Each ill-formed byte may become the three of U+FFFD, so a block takes a cell only when it
  // has room for three times its bytes: appending then never moves the block.
  constexpr size_t kFirstBlock = 64 * 1024, kLargestBlock = 4 * 1024 * 1024;
  const size_t worst = bytes.size() * 3;
  // Example: a 100-byte text needs 300 free bytes. With no block yet, a 64 KiB block is reserved.
  // Each later block doubles the last capacity (128 KiB, 256 KiB and so on) up to 4 MiB, but is
  // never smaller than the worst case, so a 10 MiB text gets a 30 MiB block of its own.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < worst) {
    const size_t grown = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, blocks_.back().capacity() * 2);
    std::string block;
    block.reserve(std::max(grown, worst));
    blocks_.push_back(std::move(block));
  }
  std::string& block = blocks_.back();
  const size_t before = block.size();
  append_utf8_lossy(block, bytes);
  // The pointer is taken after appending and stays valid: the capacity check above covered the
  // worst case, so neither this append nor any later one into this block reallocates.
  cell.text = {block.data() + before, block.size() - before};
  // This counts the repaired bytes, not the input bytes, so text_size matches what the writers
  // will copy.
  text_size_ += cell.text.size;
}

namespace {

// For each byte: 0 when it stands as it is, else the letter of its escape ('u' for \u00XX).
constexpr auto kEscapes = [] {
  std::array<char, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Whether any of the eight bytes needs an escape: below 0x20, a quote or a backslash.
bool word_needs_escape(uint64_t word) {
  // Subtracting 0x01 (or 0x20) from every byte and masking with ~word and the high bits gives a
  // nonzero result exactly when some byte was below that value. The ~word mask drops bytes that
  // already had the high bit set, such as UTF-8 continuation bytes. XOR with a repeated quote or
  // backslash turns a matching byte into zero, which has_zero then finds. Only whether some byte
  // matches is used, not which one.
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const auto has_zero = [&](uint64_t v) { return ((v - ones) & ~v & high) != 0; };
  const bool below_space = ((word - ones * 0x20) & ~word & high) != 0;
  return below_space || has_zero(word ^ (ones * '"')) || has_zero(word ^ (ones * '\\'));
}

void append_integer(std::string& out, int64_t value) {
  char buffer[24];
  // 24 chars is more than the 20 a signed 64-bit value can need, so to_chars cannot run out of
  // room and ptr marks the end of the digits.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void append_real(std::string& out, double value) {
  // nlohmann's own number form, so the text is the one the JSON value would give.
  out += Json(value).dump();
}

void append_cell_number(std::string& out, const RowSet::Cell& cell) {
  // Both numeric kinds go through here, so the framed writer and the plain JSON writer format
  // numbers the same way.
  if (cell.kind == RowSet::Kind::integer) append_integer(out, cell.integer);
  else append_real(out, cell.real);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* data = text.data();
  const size_t size = text.size();
  size_t i = 0, run = 0;  // text[run, i) needs no escape and is not yet copied
  while (i < size) {
    // The fast path copies nothing; it only moves i forward eight bytes at a time, and the pending
    // run is copied in one append later. A word that fails the test falls through to a check of
    // its first byte only, and the next pass tries a whole word again from the following byte.
    if (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (!word_needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(data[i]);
    const char escape = kEscapes[byte];
    if (!escape) {
      ++i;
      continue;
    }
    // Example: for a"b the run "a" is copied, then \" is written and run moves past the quote, so
    // the output is "a\"b".
    out.append(data + run, i - run);
    out.push_back('\\');
    if (escape == 'u') {
      static const char* hex = "0123456789abcdef";
      out.append("u00");
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    } else {
      out.push_back(escape);
    }
    run = ++i;
  }
  // The tail, or the whole text when nothing needed escaping, goes out in one copy.
  out.append(data + run, size - run);
  out.push_back('"');
}

void append_json(std::string& out, const RowSet& rows) {
  const auto& names = rows.columns();
  const size_t width = names.size();
  // Each distinct name once, where it first appears, with the value of its last column.
  struct Member {
    std::string key;  // the name as a JSON string and its colon
    size_t column;
  };
  std::vector<Member> members;
  // Example: columns id, name, id give the members id (column 2) and name (column 1), written as
  // {"id":…,"name":…}. The first id sets the place and the second id gives the value. The scan is
  // quadratic in the column count only, not in the rows.
  for (size_t c = 0; c < width; ++c) {
    bool seen = false;
    for (auto& member : members) {
      if (names[member.column] == names[c]) {
        member.column = c;
        seen = true;
        break;
      }
    }
    if (!seen) members.push_back({"", c});
  }
  // Each key is escaped once here and reused for every row.
  for (auto& member : members) {
    append_json_string(member.key, names[member.column]);
    member.key.push_back(':');
  }

  const auto& cells = rows.cells();
  // On top of approximate_size, this reserves 16 bytes per cell for keys and punctuation. It is
  // only a guess; the string still grows if the output turns out longer.
  out.reserve(out.size() + rows.approximate_size() + rows.row_count() * width * 16 + 2);
  out.push_back('[');
  for (size_t r = 0; r < rows.row_count(); ++r) {
    // A row starts at r × width in the flat vector. A row set with no columns reports no rows, so
    // this loop does not run.
    const RowSet::Cell* row = cells.data() + r * width;
    if (r) out.push_back(',');
    out.push_back('{');
    for (size_t m = 0; m < members.size(); ++m) {
      if (m) out.push_back(',');
      out += members[m].key;
      const RowSet::Cell& cell = row[members[m].column];
      switch (cell.kind) {
        case RowSet::Kind::null: out.append("null"); break;
        case RowSet::Kind::integer:
        case RowSet::Kind::real: append_cell_number(out, cell); break;
        case RowSet::Kind::text: append_json_string(out, cell.view()); break;
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
}

std::string to_json_text(const RowSet& rows) {
  std::string out;
  append_json(out, rows);
  return out;
}

std::string to_framed(const RowSet& rows) { return to_framed(rows, 0, rows.row_count()); }

std::string to_framed(const RowSet& rows, size_t first, size_t count) {
  const size_t width = rows.columns().size();
  first = std::min(first, rows.row_count());
  // Out-of-range arguments are clamped rather than rejected. Example with 10 rows: first 8 and
  // count 5 write rows 8 and 9 with "count":2, while first 12 becomes 10 with count 0 and gives an
  // empty cells list.
  count = std::min(count, rows.row_count() - first);
  const RowSet::Cell* cells = rows.cells().data() + first * width;
  const size_t cell_count = count * width;

  std::string out;
  out.append("{\"columns\":[");
  for (size_t c = 0; c < width; ++c) {
    if (c) out.push_back(',');
    append_json_string(out, rows.columns()[c]);
  }
  out.append("],\"count\":");
  append_integer(out, static_cast<int64_t>(count));
  out.append(",\"cells\":[");
  size_t text_bytes = 0;
  for (size_t i = 0; i < cell_count; ++i) {
    if (i) out.push_back(',');
    const RowSet::Cell& cell = cells[i];
    switch (cell.kind) {
      case RowSet::Kind::null: out.append("null"); break;
      case RowSet::Kind::integer:
      case RowSet::Kind::real:
        out.push_back('[');
        append_cell_number(out, cell);
        // Numbers are wrapped in brackets so the page can tell them apart from the bare integers
        // that stand for text lengths.
        out.push_back(']');
        break;
      case RowSet::Kind::text:
        // The length is given in UTF-16 code units, so the page can cut the decoded tail with JS
        // string indexes. The byte count is summed separately so the tail can be reserved.
        append_integer(out, static_cast<int64_t>(utf16_length(cell.view())));
        text_bytes += cell.text.size;
        break;
    }
  }
  // append_json_string escapes every newline, so this is the first newline in the output. After it
  // come the text cells, in the same order as their lengths in the header.
  out.append("]}\n");
  out.reserve(out.size() + text_bytes);
  for (size_t i = 0; i < cell_count; ++i)
    if (cells[i].kind == RowSet::Kind::text) out.append(cells[i].view());
  return out;
}

std::vector<std::pair<size_t, size_t>> split_rows(const RowSet& rows, size_t bytes) {
  std::vector<std::pair<size_t, size_t>> runs;
  const size_t width = rows.columns().size();
  const auto& cells = rows.cells();
  size_t first = 0;
  size_t held = 0;
  // Example with bytes = 100 and rows holding 60, 50 and 30 bytes of text: the second row brings
  // the total to 110 and closes the run {0, 2}, and the third row is left over as {2, 1}. With
  // bytes = 0, every row becomes a run of its own.
  for (size_t r = 0; r < rows.row_count(); ++r) {
    for (size_t c = 0; c < width; ++c) {
      const RowSet::Cell& cell = cells[r * width + c];
      if (cell.kind == RowSet::Kind::text) held += cell.text.size;
    }
    if (held >= bytes) {
      runs.emplace_back(first, r + 1 - first);
      first = r + 1;
      held = 0;
    }
  }
  // Leftover rows form a last run. A row set with no rows still yields the single run {0, 0}, so
  // callers always get at least one piece. When the last row closed a run exactly, no empty run is
  // added.
  if (first < rows.row_count() || runs.empty()) runs.emplace_back(first, rows.row_count() - first);
  return runs;
}

}  // namespace vorlen::db
