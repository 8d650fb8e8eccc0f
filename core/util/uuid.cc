/*
 * Implements Uuid generation, parsing and formatting. parse first picks a form by the text's
 * length and framing (braces, urn prefix), then decodes 16 digit pairs at positions from one of
 * two tables through a 256-entry hex table. describe_parse_error works on its own: it reports the
 * first byte that is neither hex nor a hyphen, or else the length. Formatting writes the
 * 8-4-4-4-12 lower-case form straight into the output buffer.
 */
#include "core/util/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "core/util/error.h"

namespace nerivo {
namespace {

// -1 for a byte that is not a hex digit. A table, since every stored row
// parses two or more UUIDs.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// Reads 16 bytes whose two hex digits start at s[pos[i]].
std::optional<Uuid> parse_at(std::string_view s, const std::array<uint8_t, 16>& pos) {
  Uuid u;
  int bad = 0;  // one test at the end rather than a branch per digit
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[pos[i]]), lo = hex_value(s[pos[i] + 1]);
    // Values are 0 to 15 or -1, so the OR goes negative exactly when some digit was not hex. The
    // masks keep the shift defined for -1, and such a byte is discarded anyway.
    bad |= hi | lo;
    u.bytes[i] = static_cast<uint8_t>((hi & 0xF) << 4 | (lo & 0xF));
  }
  if (bad < 0) return std::nullopt;
  return u;
}

// Start of each byte's two digits: consecutive pairs for the 32-digit form; in the hyphenated form
// the pairs skip the hyphens at 8, 13, 18 and 23.
constexpr std::array<uint8_t, 16> kHex32Pos = {0,  2,  4,  6,  8,  10, 12, 14,
                                               16, 18, 20, 22, 24, 26, 28, 30};
constexpr std::array<uint8_t, 16> kHyphenatedPos = {0,  2,  4,  6,  9,  11, 14, 16,
                                                    19, 21, 24, 26, 28, 30, 32, 34};

// No length test here: parse calls it only for a 32-byte text, which keeps reads at offsets up to
// 31 inside it.
std::optional<Uuid> parse_hex32(std::string_view s) { return parse_at(s, kHex32Pos); }

std::optional<Uuid> parse_hyphenated(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    return std::nullopt;
  return parse_at(s, kHyphenatedPos);
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1)
    throw InternalFault("the operating system could not supply random bytes");
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10 (the RFC 4122
  // variant); the other 122 bits stay random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view s) {
  constexpr std::string_view urn = "urn:uuid:";
  if (s.size() == 36) return parse_hyphenated(s);
  if (s.size() == 32) return parse_hex32(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    return parse_hyphenated(s.substr(1, 36));
  if (s.size() == 45) {
    // The prefix is compared with ASCII capitals lowered, so "URN:UUID:" is accepted too; 9 prefix
    // bytes plus 36 make 45.
    for (size_t i = 0; i < urn.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != urn[i]) return std::nullopt;
    }
    return parse_hyphenated(s.substr(urn.size()));
  }
  return std::nullopt;
}

std::string Uuid::describe_parse_error(std::string_view s) {
  std::string_view body = s;
  // Strips the same framing parse accepts, though a 45-byte text loses its first 9 bytes whatever
  // they hold; index counts from 1 within what is left.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  if (body.size() == 45) body = body.substr(9);
  size_t index = 0;
  for (char c : body) {
    ++index;
    if (hex_value(c) < 0 && c != '-') {
      std::string out = "invalid character: expected [0-9a-fA-F-], found ";
      // Printable ASCII is echoed in backticks; other bytes are only described.
      if (static_cast<unsigned char>(c) < 0x80 && c >= 0x20) {
        out += '`';
        out += c;
        out += '`';
      } else {
        out += "a non-ASCII or control byte";
      }
      out += " at " + std::to_string(index);
      return out;
    }
  }
  return "invalid length: expected 32 hex digits or the 36-character hyphenated form, found " +
         std::to_string(s.size()) + " characters";
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  out.resize(start + 36);
  char* p = out.data() + start;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits and exactly the
    // 36 bytes resized for.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[bytes[i] >> 4];
    *p++ = kHex[bytes[i] & 0xF];
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace nerivo
