// Signature checks against real signatures made by the minisign tool with throwaway keys.
#include <gtest/gtest.h>

#include "command_error.h"
#include "minisign.h"
#include "update_test_support.h"

namespace vorlen::update {
namespace {
using testing::read_file;
using testing::trust;

// The key is parsed again on every call. The dereference assumes the test key parses, which
// PublicKeySettingForms checks.
MinisignKey release_key() { return *parse_public_key(trust().public_key_setting()); }

// Returns verify_signature's message, or an empty string when it accepted. Callers can then assert
// both outcomes with one string comparison.
std::string rejection(const std::string& signature, const std::string& data) {
  try {
    verify_signature(release_key(), signature, data);
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

// Replaces one Base64 character of line `line` (0-based) so the decoded bytes change.
std::string flip_base64(std::string sig, int line, size_t index) {
  size_t pos = 0;
  // Each step moves pos just past the next newline, so after `line` steps pos is the first
  // character of that 0-based line.
  for (int i = 0; i < line; ++i) pos = sig.find('\n', pos) + 1;
  // Swapping between 'A' and 'B' always changes the character and keeps it valid Base64. Decoding
  // still succeeds and only the decoded bytes differ.
  sig[pos + index] = sig[pos + index] == 'A' ? 'B' : 'A';
  return sig;
}

// The public key file is a comment line followed by the key line. The whole file, the bare key
// line and the setting form must all give the same key and key id.
TEST(UpdateMinisign, PublicKeySettingForms) {
  std::string file = read_file(trust().dir / "release.pub");
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  auto from_setting = parse_public_key(trust().public_key_setting());
  ASSERT_TRUE(from_setting);
  // The key id in the file's comment is the one parsed from the key itself.
  std::string comment = file.substr(0, file.find('\n'));
  EXPECT_EQ(comment, "untrusted comment: minisign public key " + key_id_hex(from_setting->key_id));
  for (const std::string& form : {file, key_line}) {
    auto key = parse_public_key(form);
    ASSERT_TRUE(key) << form;
    EXPECT_EQ(key->key, from_setting->key);
    EXPECT_EQ(key->key_id, from_setting->key_id);
  }
  // A key line missing its first four characters and the setting missing its first eight must both
  // be refused, so a shortened key never parses.
  for (const std::string& bad : {std::string(), std::string("not base64!"), key_line.substr(4),
                                 trust().public_key_setting().substr(8)})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

// Both signature kinds must verify the same bytes, including non-printable ones. The third
// argument to sign selects the legacy kind, as the prefix checks that follow confirm.
TEST(UpdateMinisign, PrehashedAndLegacySignaturesVerify) {
  const std::string data = "release archive bytes\n\x01\x02\x03";
  std::string hashed = trust().sign(data);
  std::string legacy = trust().sign(data, "release.key", true, "version 0.2.0");
  EXPECT_NE(hashed.find("\nRU"), std::string::npos) << "expected an ED (prehashed) signature: " << hashed;
  EXPECT_NE(legacy.find("\nRW"), std::string::npos) << "expected an Ed (legacy) signature: " << legacy;
  EXPECT_EQ(rejection(hashed, data), "");
  EXPECT_EQ(rejection(legacy, data), "");
  // Windows line endings in a copied signature text do not matter.
  std::string crlf;
  // Rebuilds the text with every '\n' replaced by "\r\n".
  for (char c : hashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(rejection(crlf, data), "");
}

TEST(UpdateMinisign, RejectsWhatDoesNotVerify) {
  const std::string data = "release archive bytes";
  const std::string hashed = trust().sign(data);
  const std::string legacy = trust().sign(data, "release.key", true);
  std::string tampered_comment = hashed;
  // The offset 18 is the length of "\ntrusted comment: " (a newline plus 17 characters). An "x" is
  // inserted at the start of the comment text, which changes the signed comment without touching
  // either signature line.
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 0, "x");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* reason;
  } cases[] = {
      {"altered file, prehashed", hashed, data + "!", "does not match"},
      {"altered file, legacy", legacy, "Release archive bytes", "does not match"},
      {"empty file", hashed, "", "does not match"},
      {"another key", trust().sign(data, "other.key"), data, "signed by key"},
      {"altered trusted comment", tampered_comment, data, "trusted comment"},
      {"altered signature bytes", flip_base64(hashed, 1, 40), data, "does not match"},
      {"altered global signature", flip_base64(hashed, 3, 10), data, "trusted comment"},
      {"not base64", std::string(hashed).replace(hashed.find('\n') + 6, 1, "*"), data, "undecodable"},
      {"truncated", hashed.substr(0, hashed.size() / 2), data, "not a minisign signature"},
      {"empty", "", data, "not a minisign signature"},
      {"public key instead", read_file(trust().dir / "release.pub"), data, "not a minisign signature"},
  };
  // A case passes only if verification was refused and the message contains the expected reason.
  for (const Case& c : cases) {
    std::string why = rejection(c.signature, c.data);
    EXPECT_NE(why, "") << c.name << " was accepted";
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
}

TEST(UpdateMinisign, UnknownAlgorithmIsRejected) {
  const std::string data = "x";
  std::string sig = trust().sign(data, "release.key", true);
  // "RW" starts the Base64 of "Ed"; "RX" turns the tag into "Et" and leaves the key id alone.
  size_t pos = sig.find("\nRW");
  ASSERT_NE(pos, std::string::npos) << sig;
  // Skips the newline so that pos is on the 'R'; the next line then changes the character after
  // it.
  ++pos;
  sig[pos + 1] = 'X';
  std::string why = rejection(sig, data);
  EXPECT_NE(why.find("algorithm"), std::string::npos) << why;
}

}  // namespace
}  // namespace vorlen::update
