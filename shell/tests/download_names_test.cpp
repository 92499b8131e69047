/*
 * Tests the two helpers that turn a suggested download name into a file path. safe_download_name
 * strips directory parts, leading dots and control characters, and falls back to "download" when
 * nothing is left. unique_download_path adds a counter to the name until the exists callback
 * reports the path free.
 */
#include <set>

#include "download_names.h"
#include "test_support.h"

namespace {

TEST(DownloadNames, SuggestedNamesBecomePlainFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"glossary-2026-12-15.json", "glossary-2026-12-15.json"},
      {"../../etc/passwd", "passwd"},
      {"..\\evil.json", "evil.json"},
      {".hidden", "hidden"},
      {"..", "download"},
      {"", "download"},
      {"a\nb\tc.md", "abc.md"},
      {"词汇表.md", "词汇表.md"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vorlen::safe_download_name(in), out) << in;
  // 199 ASCII bytes plus one three-byte character make 202 bytes. The result keeps only the 199
  // letters, dropping the whole character rather than splitting its bytes.
  const std::string long_name = std::string(199, 'a') + "词";
  const std::string cut = vorlen::safe_download_name(long_name);
  EXPECT_EQ(cut, std::string(199, 'a'));  // never cut inside a character
}

TEST(DownloadNames, ExistingNamesGetANumber) {
  std::set<std::string> taken = {"/d/terms.json", "/d/terms (1).json", "/d/README"};
  const auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  EXPECT_EQ(vorlen::unique_download_path("/d", "new.json", exists), "/d/new.json");
  // "terms.json" and "terms (1).json" are both taken, so the counter moves on to 2, placed before
  // the extension.
  EXPECT_EQ(vorlen::unique_download_path("/d", "terms.json", exists), "/d/terms (2).json");
  // With no extension, the number goes at the end of the name.
  EXPECT_EQ(vorlen::unique_download_path("/d", "README", exists), "/d/README (1)");
}

}  // namespace
