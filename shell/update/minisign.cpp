/*
 * Parses minisign public keys and verifies minisign signature files with libsodium. Text is split
 * into non-blank lines without carriage returns, and Base64 is decoded strictly. The decoded blobs
 * are cut at fixed offsets: two algorithm bytes, an 8-byte key id, then a 32-byte key or a 64-byte
 * signature. verify_signature checks the line layout, the key id, the signature over the data or
 * its BLAKE2b digest, and then the global signature over signature plus trusted comment. The
 * comment is returned only when every check passes.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "command_error.h"

namespace vorlen::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void ensure_sodium() {
  // sodium_init runs once and its result is cached; a failure then throws on every call.
  static const int ready = sodium_init();
  if (ready < 0) throw CommandError("Signature check unavailable: libsodium failed to initialise");
}

std::string_view trim_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Using <= lets the text after the last newline be read; blank lines are dropped, so "a\n\r\nb"
  // gives {"a", "b"}.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = trim_cr(text.substr(start, nl == text.npos ? text.npos : nl - start));
    if (!line.empty()) lines.push_back(line);
    if (nl == text.npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<MinisignKey> key_from_line(std::string_view line) {
  auto raw = base64_decode(line);
  // 42 bytes are the 2 algorithm bytes, the 8-byte id and the 32-byte key; only "Ed" keys are
  // accepted.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Three bytes per four characters plus slack is enough room for any valid input.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With no ignore set, decoding stops at the first stray character, and the end check then
  // rejects anything not consumed entirely.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string key_id_hex(const std::array<uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number in hex, without leading zeros.
  uint64_t id = 0;
  // Byte 7 is the most significant; an id whose first byte is 1 and rest are 0 prints as "1".
  for (int i = 7; i >= 0; --i) id = id << 8 | key_id[i];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(id));
  return buf;
}

std::optional<MinisignKey> parse_public_key(std::string_view text) {
  text = trim_space(text);
  std::optional<std::string> decoded_file;
  // A single line is either a bare key line or the Base64 of a whole key file.
  if (text.find('\n') == text.npos) {
    if (auto key = key_from_line(text)) return key;
    decoded_file = base64_decode(text);
    if (!decoded_file) return std::nullopt;
    // decoded_file owns the bytes that text now views, which is why it is declared outside this
    // block.
    text = trim_space(*decoded_file);
  }
  auto lines = split_lines(text);
  // A key file must have exactly two non-blank lines, the first starting with the untrusted
  // comment prefix.
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  return key_from_line(lines[1]);
}

std::string verify_signature(const MinisignKey& key, std::string_view signature_file,
                             std::string_view data) {
  ensure_sodium();
  auto lines = split_lines(signature_file);
  // The layout is untrusted comment, signature, trusted comment and global signature, in that
  // order.
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    throw CommandError("Invalid update signature: not a minisign signature");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // A signature is 74 bytes: 2 algorithm bytes, the 8-byte key id and 64 signature bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    throw CommandError("Invalid update signature: undecodable signature");
  std::string_view alg(sig->data(), 2);
  if (alg != "Ed" && alg != "ED")
    throw CommandError("Invalid update signature: unsupported algorithm");

  std::array<uint8_t, 8> sig_key_id{};
  std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
  if (sig_key_id != key.key_id)
    throw CommandError("Invalid update signature: signed by key " + key_id_hex(sig_key_id) +
                       ", expected " + key_id_hex(key.key_id));

  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int ok;
  // "ED" signs an unkeyed 64-byte BLAKE2b digest of the data instead of the data itself.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key.data());
  }
  if (ok != 0) throw CommandError("Invalid update signature: the file does not match its signature");

  // The trusted comment is bound to the file signature by a second signature over both.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment exactly as it
  // follows the prefix.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    throw CommandError("Invalid update signature: the trusted comment does not verify");
  return std::string(comment);
}

}  // namespace vorlen::update
