#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlen {

// One entry of the generated table: an absolute document path and its Brotli-compressed bytes.
struct EmbeddedDocument {
  const char* path;
  const unsigned char* data;
  size_t size;
  size_t original_size;
};

// The table the build generates from web/ (defined in the generated source).
std::span<const EmbeddedDocument> web_documents();

struct ServedDocument {
  std::string path;  // the table entry that answered
  std::string content_type;
  std::string body;  // decompressed
};

// Content type implied by a path's extension.
std::string content_type_for(std::string_view path);

class DocumentStore {
 public:
  explicit DocumentStore(std::span<const EmbeddedDocument> table);

  // "/" serves "/index.html"; a missing path is tried with ".html", then "/index.html" appended,
  // and is finally answered with "/index.html". Empty only when the table has no "/index.html".
  std::optional<ServedDocument> lookup(std::string_view request_path) const;
  const EmbeddedDocument* find(std::string_view path) const;

 private:
  std::span<const EmbeddedDocument> table_;
};

}  // namespace vorlen
