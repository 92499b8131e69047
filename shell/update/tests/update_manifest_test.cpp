// Version ordering, dates and manifest validation: the pure parts of the update check.
#include <gtest/gtest.h>

#include "command_error.h"
#include "manifest.h"
#include "semver.h"

namespace vorlen::update {
namespace {

// Checks each adjacent pair of the ascending list in both directions, so every version must rank
// strictly below the next one. For example, "0.2.0-beta.2" before "0.2.0-beta.11" needs numeric
// identifiers compared as numbers (2 < 11), and "0.2.0-alpha.1" before "0.2.0-alpha.beta" needs
// numeric identifiers to rank below alphanumeric ones. "0.2.0-rc.1" before "0.2.0" needs a
// pre-release to rank below its release.
TEST(UpdateSemver, PrecedenceFollowsPreReleaseRules) {
  // Each version ranks strictly below the next one.
  const char* ascending[] = {"0.0.9",         "0.1.0-rc.1",   "0.1.0",        "0.1.1",
                             "0.2.0-alpha",   "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-beta",
                             "0.2.0-beta.2",  "0.2.0-beta.11", "0.2.0-rc.1",   "0.2.0",
                             "0.10.0",        "1.0.0",        "2.0.0",        "10.0.0"};
  // The condition "i + 1 < size" stops one short of the end, so the last version only ever appears
  // as the upper half of a pair.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lo = parse_semver(ascending[i]);
    auto hi = parse_semver(ascending[i + 1]);
    // ASSERT stops at the first pair that fails to parse, because the next lines dereference both
    // optionals.
    ASSERT_TRUE(lo && hi) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(compare(*lo, *hi), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare(*hi, *lo), 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

// Versions that differ only after '+' must compare equal, for releases and pre-releases alike. The
// dereferences rely on these inputs parsing.
TEST(UpdateSemver, BuildMetadataDoesNotCount) {
  EXPECT_EQ(compare(*parse_semver("1.2.3+linux.5"), *parse_semver("1.2.3")), 0);
  EXPECT_EQ(compare(*parse_semver("1.2.3-rc.1+a"), *parse_semver("1.2.3-rc.1+b")), 0);
}

// The rejected inputs cover missing or extra components, leading zeros in numeric parts ("01.2.3",
// "1.2.3-01") and empty identifiers ("1.2.3-", "a..b", "1.2.3+"). They also cover characters other
// than letters, digits and hyphen, surrounding spaces, a leading sign and a path-like prefix.
TEST(UpdateSemver, RejectsWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                          "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", " 1.2.3",
                          "1.2.3 ", "1.2.x", "-1.2.3", "1.2.3-rc.1+b..c", "../1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  // Leading zeros are allowed in alphanumeric pre-release identifiers ("0a") and in build metadata
  // ("+001"). A numeric identifier too long for any integer type still parses, so pre-release
  // numbers cannot be required to fit a number type.
  for (const char* good : {"0.0.0", "1.2.3-0", "1.2.3-0a", "1.2.3-x-y.7", "1.2.3+001",
                           "1.2.3-rc.1+build.7", "1.2.3-99999999999999999999999"})
    EXPECT_TRUE(parse_semver(good)) << '"' << good << '"';
}

// The accepted forms include lowercase t and z, a space as separator, fractional seconds, numeric
// offsets and a leap second at :60. The 29 February check passes only in a leap year. Rejections
// include missing seconds or zone, an empty fraction, an offset without a colon or with hour 24,
// trailing text and a two-digit year.
TEST(UpdateManifest, Rfc3339Dates) {
  for (const char* good : {"2026-01-31T09:30:00Z", "2026-01-31t09:30:00z", "2026-01-31 09:30:00Z",
                           "2026-01-31T09:30:00.123456Z", "2026-01-31T09:30:00+08:00",
                           "2026-01-31T09:30:00-05:30", "2024-02-29T00:00:00Z", "2026-12-31T23:59:60Z"})
    EXPECT_TRUE(is_rfc3339(good)) << good;
  for (const char* bad : {"", "2026-01-31", "2026-01-31T09:30Z", "2026-01-31T09:30:00",
                          "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
                          "2026-01-31T24:00:00Z", "2026-01-31T09:60:00Z", "2026-01-31T09:30:00.Z",
                          "2026-01-31T09:30:00+0800", "2026-01-31T09:30:00+24:00", "yesterday",
                          "2026-01-31T09:30:00Zjunk", "26-01-31T09:30:00Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

// One table row. A non-null `error` is a piece of text that must appear in the thrown message. A
// null `error` means the body must parse and yield `url` and `notes`; both default to empty
// strings when a row leaves them out.
struct ManifestCase {
  const char* name;
  const char* body;
  const char* error;  // nullptr: valid, fields below apply
  const char* url = "";
  const char* notes = "";
};

// gtest calls this overload to print a parameter, so a failure names the case instead of dumping
// the struct's bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class UpdateManifestTable : public ::testing::TestWithParam<ManifestCase> {};

// Every row is parsed for platform "linux-x86_64". In each valid row the entry that should be
// chosen is the only one signed "SIG", so checking the signature also confirms which entry was
// picked.
TEST_P(UpdateManifestTable, ValidatesAndPicksThisPlatform) {
  const ManifestCase& c = GetParam();
  if (c.error) {
    try {
      parse_manifest(c.body, "linux-x86_64");
      // This runs only when parse_manifest returned normally for a row that expects an error.
      FAIL() << "accepted: " << c.body;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  } else {
    Offer offer = parse_manifest(c.body, "linux-x86_64");
    EXPECT_EQ(offer.url, c.url);
    EXPECT_EQ(offer.notes, c.notes);
    EXPECT_EQ(offer.signature, "SIG");
  }
}

// The rows show how an entry is chosen. An exact "linux-x86_64" key comes first, and a "-tgz"
// entry is used when no exact key exists. A "-deb" entry alone counts as no release. Without
// `platforms`, url and signature are read from the top level, and null notes become empty. The
// final lambda names each instance after its row's `name`.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateManifestTable,
    ::testing::Values(
        ManifestCase{"platform_entry",
                     R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-31T09:30:00+08:00","platforms":{"windows-x86_64":{"url":"https://x/w","signature":"W"},"linux-x86_64":{"url":"https://x/l","signature":"SIG"}}})",
                     nullptr, "https://x/l", "n"},
        ManifestCase{"flat_manifest", R"({"version":"0.2.0","url":"https://x/flat","signature":"SIG"})",
                     nullptr, "https://x/flat"},
        ManifestCase{"installer_kind_suffix",
                     R"({"version":"0.2.0","platforms":{"linux-x86_64-tgz":{"url":"https://x/t","signature":"SIG"}}})",
                     nullptr, "https://x/t"},
        ManifestCase{"bare_key_wins_over_suffix",
                     R"({"version":"0.2.0","platforms":{"linux-x86_64-tgz":{"url":"https://x/t","signature":"X"},"linux-x86_64":{"url":"https://x/b","signature":"SIG"}}})",
                     nullptr, "https://x/b"},
        ManifestCase{"null_notes_is_empty",
                     R"({"version":"0.2.0","notes":null,"url":"https://x/n","signature":"SIG"})", nullptr,
                     "https://x/n"},
        ManifestCase{"bad_json", R"({"version":"0.2.0",)", "not valid JSON"},
        ManifestCase{"not_an_object", R"(["0.2.0"])", "not a JSON object"},
        ManifestCase{"no_version", R"({"url":"https://x/a","signature":"S"})", "missing `version`"},
        ManifestCase{"version_not_semver", R"({"version":"2","url":"https://x/a","signature":"S"})",
                     "not a semantic version"},
        ManifestCase{"notes_not_text", R"({"version":"0.2.0","notes":5,"url":"https://x/a","signature":"S"})",
                     "`notes`"},
        ManifestCase{"bad_pub_date",
                     R"({"version":"0.2.0","pub_date":"31/01/2026","url":"https://x/a","signature":"S"})",
                     "`pub_date`"},
        ManifestCase{"missing_platform",
                     R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/w","signature":"S"},"linux-x86_64-deb":{"url":"https://x/d","signature":"S"}}})",
                     "no release for platform linux-x86_64"},
        ManifestCase{"platforms_not_object", R"({"version":"0.2.0","platforms":[]})", "`platforms`"},
        ManifestCase{"missing_url", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"S"}}})",
                     "missing `url`"},
        ManifestCase{"missing_signature",
                     R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a"}}})",
                     "missing `signature`"},
        ManifestCase{"plain_http_download", R"({"version":"0.2.0","url":"http://x/a","signature":"S"})",
                     "not HTTPS"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlen::update
