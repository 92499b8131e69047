/*
 * Serves the web documents compiled into the program as Brotli-compressed table entries. lookup
 * turns a request path into a table path: percent escapes are decoded, the query and fragment are
 * cut, and a leading slash is ensured. It then tries a fixed list of fallbacks through find and
 * decompresses the first entry that matches, labelling it with content_type_for. The store keeps
 * only a span over the table, so the table must outlive it, and every answer is decompressed
 * afresh.
 */
#include "documents.h"

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace vorlen {

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  }};
  // A dot counts only when it comes after the last slash. "/v1.2/readme" has its dot before the
  // slash and gets octet-stream, while "/x/App.JS" lowercases to ".js". Only the last extension is
  // read, so "a.tar.gz" looks up ".gz".
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string extension(path.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return std::string(type);
  return "application/octet-stream";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A "%" not followed by two hex digits, as in "%zz", is copied as it stands; "%2F" becomes "/"
    // before any matching.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string decompress(const EmbeddedDocument& doc) {
  // The buffer is exactly the recorded size, and success also needs the decoder to fill it
  // exactly; an empty entry never reaches the decoder.
  std::string out(doc.original_size, '\0');
  size_t size = out.size();
  if (doc.original_size == 0) return out;
  if (BrotliDecoderDecompress(doc.size, doc.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != doc.original_size)
    throw std::runtime_error(std::string("corrupt embedded document ") + doc.path);
  return out;
}

}  // namespace

DocumentStore::DocumentStore(std::span<const EmbeddedDocument> table) : table_(table) {}

const EmbeddedDocument* DocumentStore::find(std::string_view path) const {
  for (const auto& doc : table_)
    if (path == doc.path) return &doc;
  return nullptr;
}

std::optional<ServedDocument> DocumentStore::lookup(std::string_view request_path) const {
  std::string path = percent_decode(request_path);
  if (const size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (path == "/") path = "/index.html";

  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The candidates are tried in this order: for "/docs/" they are "/docs/", "/docs/.html",
  // "/docs/index.html" and "/index.html". "/about?x=1" is cut to "/about", so a page stored as
  // "/about.html" answers through the second candidate.
  const std::string candidates[] = {path, path + ".html", trimmed + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (const EmbeddedDocument* doc = find(candidate))
      return ServedDocument{doc->path, content_type_for(doc->path), decompress(*doc)};
  }
  return std::nullopt;
}

}  // namespace vorlen
