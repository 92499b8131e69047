/*
 * Tests the embedded document store. A hand-built table of Brotli-compressed bodies is handed to
 * DocumentStore, and lookup is checked for its path fallbacks, query and percent-escape handling,
 * bodies and content types. content_type_for is also tested on its own, and the real table from
 * web_documents is checked for its contents. Table owns the strings its EmbeddedDocument entries
 * point into, so it must outlive any store built from it.
 */
#include <brotli/encode.h>

#include <set>

#include "documents.h"
#include "test_support.h"

namespace {

// A small table built the way the build tool builds the real one.
struct Table {
  std::vector<std::string> paths, packed, plain;
  std::vector<vorlen::EmbeddedDocument> entries;
  Table(std::initializer_list<std::pair<std::string, std::string>> docs) {
    for (auto& [path, body] : docs) {
      // The buffer is Brotli's worst-case size for this input plus slack. size goes in as the
      // buffer's capacity and comes back as the compressed length, which the resize below trims
      // to.
      std::string out(BrotliEncoderMaxCompressedSize(body.size()) + 16, '\0');
      size_t size = out.size();
      // Uses quality 5, the default window and generic mode. The store must decompress whatever
      // these settings produce.
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                            reinterpret_cast<const uint8_t*>(body.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      paths.push_back(path);
      packed.push_back(out);
      plain.push_back(body);
    }
    // Entries are built only after all three vectors are complete. A push_back can reallocate a
    // vector and move short strings' buffers, which would leave c_str and data pointers taken
    // earlier dangling. Each entry is path, compressed bytes, compressed length and decompressed
    // length.
    for (size_t i = 0; i < paths.size(); ++i)
      entries.push_back({paths[i].c_str(), reinterpret_cast<const unsigned char*>(packed[i].data()),
                         packed[i].size(), plain[i].size()});
  }
};

// The cases fix the fallback order: exact path, then path plus ".html", then path plus
// "/index.html", then "/index.html" itself. A query string is dropped and a percent escape decoded
// before matching, and a zero-length body still counts as found.
TEST(Documents, RoutesPathsWithTheFallbacks) {
  Table table({{"/index.html", "<main>home</main>"},
               {"/about.html", "about"},
               {"/guide/index.html", "guide"},
               {"/core/store.js", "export const x = 1;"},
               {"/empty.txt", ""}});
  const vorlen::DocumentStore store(table.entries);
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/core/store.js", "/core/store.js"},
      {"/about", "/about.html"},            // + ".html"
      {"/guide", "/guide/index.html"},     // + "/index.html"
      {"/guide/", "/guide/index.html"},
      {"/missing.js", "/index.html"},      // finally index.html itself
      {"/deep/missing/path", "/index.html"},
      {"/core/store.js?v=2", "/core/store.js"},
      {"/core/%73tore.js", "/core/store.js"},
      {"/empty.txt", "/empty.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto doc = store.lookup(c.request);
    // ASSERT rather than EXPECT because the next line dereferences doc. A missing result ends the
    // whole test.
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->path, c.served);
  }
  EXPECT_EQ(store.lookup("/core/store.js")->body, "export const x = 1;");
  // The content type follows the served path "/about.html", not the requested "/about".
  EXPECT_EQ(store.lookup("/about")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(store.lookup("/empty.txt")->body, "");
}

// With no "/index.html" in the table, the last fallback has nothing to land on. An unknown path
// therefore yields an empty result instead of a document.
TEST(Documents, NoIndexMeansNotFound) {
  Table table({{"/a.js", "1"}});
  const vorlen::DocumentStore store(table.entries);
  EXPECT_FALSE(store.lookup("/b.js"));
  EXPECT_TRUE(store.lookup("/a.js"));
}

// Matching ignores case (".PNG") and uses only the last dot (".min.js"). A dot in a directory name
// is not taken as an extension ("/dir.v2/noext").
TEST(Documents, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/main.js", "text/javascript; charset=utf-8"},
      {"/vendor/pdf.worker.min.js", "text/javascript; charset=utf-8"},
      {"/x.mjs", "text/javascript; charset=utf-8"},
      {"/styles/app.css", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/assets/fonts/slogan.woff2", "font/woff2"},
      {"/a.woff", "font/woff"},
      {"/icon.svg", "image/svg+xml"},
      {"/a.PNG", "image/png"},
      {"/a.jpeg", "image/jpeg"},
      {"/a.ico", "image/x-icon"},
      {"/notes.txt", "text/plain; charset=utf-8"},
      {"/m.wasm", "application/wasm"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/noext", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(vorlen::content_type_for(path), type) << path;
}

// Checks the table the build actually generated. Required files must be present, nothing may sit
// under "/tests/", and no path may contain a hidden segment ("/.").
TEST(Documents, BuiltTableHoldsWebWithoutTestsAndWithGeneratedAssets) {
  const vorlen::DocumentStore store(vorlen::web_documents());
  std::set<std::string> paths;
  for (const auto& doc : vorlen::web_documents()) paths.insert(doc.path);
  for (const char* required : {"/index.html", "/vendor/pdf.min.js", "/vendor/pdf.worker.min.js", "/vendor/ts-fsrs.js",
                               "/assets/fonts/slogan.woff2", "/core/deploy.js"})
    EXPECT_TRUE(paths.count(required)) << required;
  for (const auto& path : paths) {
    // rfind with position 0 is a starts-with test: it returns 0 only when the path begins with
    // "/tests/".
    EXPECT_NE(path.rfind("/tests/", 0), 0u) << path;
    EXPECT_EQ(path.find("/."), std::string::npos) << path;
  }
  // Every entry decompresses to its recorded size.
  for (const auto& path : paths) EXPECT_TRUE(store.lookup(path)) << path;
  // Only the first 15 bytes are compared, lowercased, so the doctype check ignores case and
  // whatever follows.
  std::string start = store.lookup("/")->body.substr(0, 15);
  for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(start, "<!doctype html>");
  const auto font = store.lookup("/assets/fonts/slogan.woff2");
  // "wOF2" is the WOFF2 signature, so the font came back as real font bytes and not as a fallback
  // page.
  EXPECT_EQ(font->body.substr(0, 4), "wOF2");
}

}  // namespace
