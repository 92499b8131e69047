#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen::db {

// Result rows as the engine returned them, every cell already converted the way the page
// receives it: TEXT as valid UTF-8 (ill-formed bytes become U+FFFD), a non-finite REAL as null,
// NULL and BLOB as null. Text cells are kept back to back in a few large blocks, each given its
// full size up front and never grown, so a large result costs a handful of allocations, and
// its text is written once rather than copied again each time one buffer outgrows itself.
class RowSet {
 public:
  enum class Kind : uint8_t { null, integer, real, text };
  struct Cell {
    Kind kind = Kind::null;
    union {
      int64_t integer;
      double real;
      struct {
        const char* data;  // in one of the row set's text blocks
        size_t size;
      } text;
    };
    std::string_view view() const { return {text.data, text.size}; }
  };

  // Column names are made valid UTF-8 the same way as text cells.
  explicit RowSet(const std::vector<std::string>& columns);
  // Cells point into the blocks: a row set moves but is not copied.
  RowSet(RowSet&&) = default;
  RowSet& operator=(RowSet&&) = default;
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  // Cells are added row by row, one per column.
  void add_null();
  void add_integer(int64_t value);
  void add_real(double value);
  void add_text(std::string_view bytes);

  const std::vector<std::string>& columns() const { return columns_; }
  size_t row_count() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  const std::vector<Cell>& cells() const { return cells_; }
  // Bytes of text in all text cells.
  size_t text_size() const { return text_size_; }
  // A rough lower bound of the size of the rows written as JSON.
  size_t approximate_size() const { return text_size_ + cells_.size() * 4; }

 private:
  std::vector<std::string> columns_;
  std::vector<Cell> cells_;
  std::vector<std::string> blocks_;  // a moved string keeps its buffer, so cells stay valid
  size_t text_size_ = 0;
};

// `text` (valid UTF-8) as a JSON string literal: quotes, backslashes and control characters
// escaped, everything else as it stands.
void append_json_string(std::string& out, std::string_view text);

// The rows as a JSON array of objects, column name to value, byte for byte what nlohmann's
// ordered_json would write: a later column of the same name gives the value, the earlier one
// the place.
void append_json(std::string& out, const RowSet& rows);
std::string to_json_text(const RowSet& rows);

// The rows in a form the page takes apart without parsing every text cell as JSON:
//   {"columns":[NAME...],"count":ROWS,"cells":[CELL...]}\n TEXT
// one header line of JSON, then every text cell back to back. The cells run row by row; a text
// cell is the length of its text in UTF-16 code units (a JS string's length), any other cell
// is [number] or null.
std::string to_framed(const RowSet& rows);
// The same for `count` rows from row `first` only.
std::string to_framed(const RowSet& rows, size_t first, size_t count);

// Splits the rows into runs of whole rows whose text cells hold about `bytes` each (a run holds
// at least one row): {first row, row count} of each run, in order.
std::vector<std::pair<size_t, size_t>> split_rows(const RowSet& rows, size_t bytes);

}  // namespace vorlen::db
