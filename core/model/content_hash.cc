/*
 * Turns a memory's content into one canonical string and hashes it with SHA-256 through OpenSSL's
 * EVP interface, returning lower-case hex. A visitor over the content variant appends each kind's
 * fields behind a kind tag. compute_content_hash feeds that string to a digest context that a
 * unique_ptr frees on every path, including the throw.
 */
#include "core/model/content_hash.h"

#include <openssl/evp.h>

#include <memory>

#include "core/util/error.h"

namespace nerivo {
namespace {

// Appends to the caller's string rather than returning one, so every overload has the same void
// signature for std::visit. Fields go in exactly as stored, with no escaping.
struct CanonicalText {
  std::string& out;
  void operator()(const content::Text& c) const { out += c.text; }
  void operator()(const content::Fact& c) const {
    out += "fact:";
    out += c.subject;
    out += ':';
    out += c.predicate;
    out += ':';
    out += c.object;
  }
  void operator()(const content::Preference& c) const {
    out += "pref:";
    out += c.key;
    out += ':';
    out += c.value;
  }
  void operator()(const content::Relationship& c) const {
    out += "rel:";
    c.person_a.append_to(out);
    out += ':';
    c.person_b.append_to(out);
    out += ':';
    out += c.relation;
  }
  void operator()(const content::Pattern& c) const {
    out += "pattern:";
    out += c.trigger;
    out += ':';
    // Actions are joined by ',' with no trailing separator: trigger t with actions {a, b} gives
    // "pattern:t:a,b".
    for (size_t i = 0; i < c.actions.size(); ++i) {
      if (i) out += ',';
      out += c.actions[i];
    }
  }
  void operator()(const content::Event& c) const {
    out += "event:";
    out += c.title;
    out += ':';
    out += format_utc_words(c.start);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string content_canonical_text(const MemContent& content) {
  std::string text;
  std::visit(CanonicalText{text}, content);
  return text;
}

std::string compute_content_hash(const MemContent& content) {
  std::string text = content_canonical_text(content);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The checks short-circuit in order, so a null context never reaches EVP. Any failed step, or a
  // digest that is not 32 bytes, throws instead of returning a partial hash.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32)
    throw InternalFault("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  // Each byte becomes two hex digits, high nibble first: 0xA5 gives "a5".
  for (unsigned i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace nerivo
