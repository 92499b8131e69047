// The build tool that makes the document table, run the way the build runs it.
#include <brotli/decode.h>

#include <fstream>
#include <chrono>
#include <regex>
#include <thread>

#include "process.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Path -> decompressed body, read back from the generated source.
std::map<std::string, std::string> read_table(const std::string& source) {
  // Each generated byte array, keyed by the number in its name, holds its compressed bytes as
  // comma-separated decimal numbers.
  std::map<int, std::string> arrays;
  const std::regex array_re(R"(const unsigned char d(\d+)\[\] = \{([^}]*)\};)");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), array_re); it != std::sregex_iterator(); ++it) {
    std::string bytes;
    std::istringstream numbers((*it)[2].str());
    // Pieces with no digit, such as whitespace or a trailing comma, are skipped so stoi never sees
    // them.
    for (std::string n; std::getline(numbers, n, ',');)
      if (n.find_first_of("0123456789") != std::string::npos) bytes.push_back(static_cast<char>(std::stoi(n)));
    arrays[std::stoi((*it)[1].str())] = bytes;
  }
  std::map<std::string, std::string> table;
  // Each table entry gives the path, the array number and the decompressed size. That size
  // allocates the output buffer exactly.
  const std::regex entry_re(R"re(\{"([^"]+)", d(\d+), sizeof d\d+, (\d+)\})re");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), entry_re); it != std::sregex_iterator(); ++it) {
    const std::string& packed = arrays[std::stoi((*it)[2].str())];
    std::string plain(std::stoul((*it)[3].str()), '\0');
    size_t size = plain.size();
    // An empty body skips the decoder and stays an empty string.
    if (!plain.empty())
      BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &size,
                              reinterpret_cast<uint8_t*>(plain.data()));
    table[(*it)[1].str()] = plain;
  }
  return table;
}

// SetUp builds a small web root. It holds a tests folder and a hidden swap file, both of which the
// tool must leave out, and a deploy.js whose setting lines the tool can replace.
class EmbedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = dir_.path() / "web";
    fs::create_directories(web_ / "core");
    fs::create_directories(web_ / "tests");
    fs::create_directories(web_ / "styles");
    std::ofstream(web_ / "index.html") << "<!doctype html><title>x</title>";
    std::ofstream(web_ / "styles" / "app.css") << "body{}";
    std::ofstream(web_ / "tests" / "a.test.js") << "test";
    std::ofstream(web_ / ".hidden.swp") << "swap";
    std::ofstream(web_ / "core" / "deploy.js")
        << "// settings\nexport const RELAY_URL = \"https://default/v1\";\n"
        << "export const RELAY_FALLBACKS = [\"https://fallback/v1\"];\nexport const OTHER = 1;\n";
  }
  // Passes the root, the exclusion of "tests" and the output path, then any extra flags. The temp
  // dir also serves as the scratch folder for the child's stdin, stdout and stderr files.
  vorlen::test::ProcessResult embed(std::vector<std::string> extra) {
    std::vector<std::string> argv = {EMBED_TOOL_PATH, "--root", web_.string(), "--exclude", "tests",
                                     "--out", out_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return vorlen::test::run_process(argv, "", {}, dir_.str());
  }
  vorlen::test::TempDir dir_;
  // out_ is built from dir_, which works only because dir_ is declared, and so constructed, first.
  fs::path web_, out_ = dir_.path() / "table.cpp";
};

TEST_F(EmbedTool, EmbedsEveryFileButTestsAndHiddenOnes) {
  ASSERT_EQ(embed({}).status, 0);
  const auto table = read_table(vorlen::test::slurp(out_.string()));
  std::vector<std::string> paths;
  for (const auto& [path, body] : table) paths.push_back(path);
  // std::map iterates in key order, so the expected paths are listed alphabetically.
  EXPECT_EQ(paths, (std::vector<std::string>{"/core/deploy.js", "/index.html", "/styles/app.css"}));
  EXPECT_EQ(table.at("/index.html"), "<!doctype html><title>x</title>");
}

// --string writes its value as a quoted string with inner quotes escaped, and --list splits on
// semicolons into an array. The other lines stay as they were, and the file on disk keeps its
// default value.
TEST_F(EmbedTool, BuildSettingsReplaceTheirLinesInTheEmbeddedCopyOnly) {
  ASSERT_EQ(embed({"--string", "core/deploy.js", "RELAY_URL", "https://relay.example/v1?a=\"b\"",
                   "--list", "core/deploy.js", "RELAY_FALLBACKS", "https://one/v1;https://two/v1"}).status, 0);
  const auto table = read_table(vorlen::test::slurp(out_.string()));
  EXPECT_EQ(table.at("/core/deploy.js"),
            "// settings\nexport const RELAY_URL = \"https://relay.example/v1?a=\\\"b\\\"\";\n"
            "export const RELAY_FALLBACKS = [\"https://one/v1\",\"https://two/v1\"];\nexport const OTHER = 1;\n");
  EXPECT_NE(vorlen::test::slurp((web_ / "core" / "deploy.js").string()).find("https://default/v1"), std::string::npos);
}

TEST_F(EmbedTool, ASettingWithoutItsLineFailsTheBuild) {
  // A setting naming a line that is not in the file must fail the run, and the error text must
  // name it.
  const auto r = embed({"--string", "core/deploy.js", "MISSING_NAME", "x"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("MISSING_NAME"), std::string::npos) << r.err;
}

// The pause lets a rewrite show as a new timestamp. An unchanged input must leave the file
// untouched, while an edited stylesheet must reach the table.
TEST_F(EmbedTool, RewritesTheTableOnlyWhenAnInputChanged) {
  ASSERT_EQ(embed({}).status, 0);
  const auto first = fs::last_write_time(out_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(embed({}).status, 0);
  EXPECT_EQ(fs::last_write_time(out_), first);
  std::ofstream(web_ / "styles" / "app.css") << "body{color:red}";
  ASSERT_EQ(embed({}).status, 0);
  EXPECT_EQ(read_table(vorlen::test::slurp(out_.string())).at("/styles/app.css"), "body{color:red}");
}

}  // namespace
