// The generated Unicode tables against ICU, the reference: every code point
// both know (the installed Unicode Character Database and ICU may be of
// different Unicode versions; a code point assigned on one side only is
// skipped), and the UTF-8 decoder on every short byte sequence that matters.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/util/text.h"

namespace nerivo {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

class Icu {
 public:
  Icu() {
    UErrorCode status = U_ZERO_ERROR;
    map_.reset(ucasemap_open("", 0, &status));
    EXPECT_TRUE(U_SUCCESS(status));
    UVersionInfo v;
    u_getUnicodeVersion(v);
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(v, text);
    version_ = text;
  }
  std::string lower(const std::string& s) { return map(s, &ucasemap_utf8ToLower); }
  std::string upper(const std::string& s) { return map(s, &ucasemap_utf8ToUpper); }
  const std::string& version() const { return version_; }

 private:
  using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);
  std::string map(const std::string& s, Mapper mapper) {
    std::string out(s.size() * 3 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = mapper(map_.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                       static_cast<int32_t>(s.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
    return out;
  }
  std::unique_ptr<UCaseMap, CaseMapCloser> map_;
  std::string version_;
};

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

// Collects disagreements and reports the first few with the versions. With
// the same Unicode version on both sides there must be none. With different
// ones, a few code points may have changed properties between the versions
// (a mark that became a spacing mark is no longer case-ignorable); a table
// that lost data disagrees on thousands.
class Mismatches {
 public:
  explicit Mismatches(const Icu& icu) : icu_(icu) {}
  // `key` names what a difference is counted against (a code point);
  // a `strict` check may not fail whatever the versions.
  void check(bool same, uint32_t key, const std::string& what, bool strict = false) {
    if (same) return;
    (strict ? strict_ : keys_).insert(key);
    if (++count_ <= 20) first_ += "  " + what + "\n";
  }
  ~Mismatches() {
    UVersionInfo ours;
    u_versionFromString(ours, std::string(unicode_version()).c_str());
    UVersionInfo theirs;
    u_getUnicodeVersion(theirs);
    const bool same_version = std::equal(ours, ours + 3, theirs);
    EXPECT_TRUE(strict_.empty() && keys_.size() <= (same_version ? 0u : 100u))
        << "tables (Unicode " << unicode_version() << ") and ICU (Unicode " << icu_.version()
        << ") differ on " << count_ << " checks, first ones:\n"
        << first_;
  }

 private:
  const Icu& icu_;
  std::set<uint32_t> keys_;
  std::set<uint32_t> strict_;
  int count_ = 0;
  std::string first_;
};

TEST(UnicodeTablesTest, AgreeWithIcuOnEveryCodePointBothKnow) {
  Icu icu;
  Mismatches bad(icu);
  const std::string sigma = "\xCE\xA3";  // capital sigma: final or not by its neighbours
  size_t compared = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto c = static_cast<UChar32>(cp);
    if (!is_assigned(cp) || u_charType(c) == U_UNASSIGNED) continue;
    ++compared;
    char name[16];
    snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
    const int8_t type = u_charType(c);
    const std::string n = name;
    bad.check(is_white_space(cp) == u_hasBinaryProperty(c, UCHAR_WHITE_SPACE), cp, n + " White_Space");
    bad.check(is_alphabetic(cp) == u_hasBinaryProperty(c, UCHAR_ALPHABETIC), cp, n + " Alphabetic");
    bad.check(is_uppercase(cp) == u_hasBinaryProperty(c, UCHAR_UPPERCASE), cp, n + " Uppercase");
    bad.check(is_numeric(cp) == (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                                 type == U_OTHER_NUMBER),
              cp, n + " numeric");
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    std::string s;
    append_utf8(s, cp);
    // Alone, then as the character after a capital sigma (is it cased, or
    // passed over?) and before one.
    for (const std::string& text : {s, "A" + sigma + s, "A" + sigma + s + "a", s + sigma}) {
      bad.check(to_lower(text) == icu.lower(text), cp, n + " lower of " + hex(text));
      bad.check(to_upper(text) == icu.upper(text), cp, n + " upper of " + hex(text));
    }
  }
  // Both know well over 280,000 (private use included); far fewer would mean
  // a table that lost most of its data.
  EXPECT_GT(compared, 280000u);
}

TEST(UnicodeTablesTest, DecoderAgreesWithIcuOnShortSequences) {
  // Bytes at the edges of every lead and trail range, and ASCII.
  const std::vector<unsigned char> grid = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                           0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xF5};
  Icu icu;
  Mismatches bad(icu);
  std::vector<std::string> texts;
  for (int lead = 0; lead < 256; ++lead) {
    std::string one(1, static_cast<char>(lead));
    texts.push_back(one);
    for (unsigned char b1 : grid) {
      std::string two = one + static_cast<char>(b1);
      texts.push_back(two);
      for (unsigned char b2 : grid) {
        std::string three = two + static_cast<char>(b2);
        texts.push_back(three);
        for (unsigned char b3 : grid) texts.push_back(three + static_cast<char>(b3));
      }
    }
  }
  for (uint32_t k = 0; k < texts.size(); ++k) {
    const std::string& text = texts[k];
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    DecodedChar d = decode_utf8(text, 0);
    bad.check(d.len == static_cast<size_t>(i) && d.cp == (c < 0 ? U'\uFFFD' : static_cast<char32_t>(c)),
              0, "decode of " + hex(text), true);
    bool valid = true;
    for (i = 0; i < length;) {
      U8_NEXT(bytes, i, length, c);
      valid = valid && c >= 0;
    }
    bad.check(is_valid_utf8(text) == valid, 0, "validity of " + hex(text), true);
    if (text.size() <= 3) {
      // Ill-formed bytes are kept, and end the look for a cased neighbour.
      for (const std::string& t : {text, "A\xCE\xA3" + text + "a", "A" + text + "\xCE\xA3"})
        bad.check(to_lower(t) == icu.lower(t), k, "lower of " + hex(t));
    }
  }
}

}  // namespace
}  // namespace nerivo
