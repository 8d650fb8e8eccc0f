/*
 * Renders a memory's content as one line by visiting the content variant with Summarise. Text,
 * fact and preference come out as plain joined strings. Relationship, pattern and event get a
 * field-by-field rendering whose texts pass through append_quoted and whose times are formatted as
 * RFC 3339 in UTC.
 */
#include "core/retrieval/summary.h"

#include <cstdio>

#include "core/util/text.h"
#include "core/util/time.h"

namespace nerivo {
namespace {

// A quoted text with control characters, quotes and backslashes escaped, so
// that a summary is always one line and reads back unambiguously.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8(text, pos);
    switch (d.cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (d.cp < 0x20 || d.cp == 0x7F || (d.cp >= 0x80 && d.cp < 0xA0) || d.cp == 0x2028 ||
            d.cp == 0x2029) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(d.cp));
          out += buf;
        } else if (d.cp == 0xFFFD && d.len > 0 && text.substr(pos, d.len) != "\xEF\xBF\xBD") {
          out += "\\u{fffd}";  // bytes that are not UTF-8
        } else {
          out.append(text.substr(pos, d.len));
        }
    }
    pos += d.len;
  }
  out += '"';
}

void append_time(std::string& out, Timestamp t) { out += format_rfc3339(t, UtcSuffix::Z); }

struct Summarise {
  // The plain kinds are returned without escaping, so their text may hold newlines; only the
  // structured kinds go through append_quoted.
  std::string operator()(const content::Text& c) const { return c.text; }

  std::string operator()(const content::Fact& c) const {
    std::string out;
    out.reserve(c.subject.size() + c.predicate.size() + c.object.size() + 2);
    out.append(c.subject).append(" ").append(c.predicate).append(" ").append(c.object);
    return out;
  }

  std::string operator()(const content::Preference& c) const { return c.key + " = " + c.value; }

  std::string operator()(const content::Relationship& c) const {
    std::string out = "Relationship { person_a: ";
    c.person_a.append_to(out);
    out += ", person_b: ";
    c.person_b.append_to(out);
    out += ", relation: ";
    append_quoted(out, c.relation);
    out += " }";
    return out;
  }

  std::string operator()(const content::Pattern& c) const {
    std::string out = "Pattern { trigger: ";
    append_quoted(out, c.trigger);
    out += ", actions: [";
    for (size_t i = 0; i < c.actions.size(); ++i) {
      if (i > 0) out += ", ";
      append_quoted(out, c.actions[i]);
    }
    out += "], frequency: ";
    out += std::to_string(c.frequency);
    out += " }";
    return out;
  }

  std::string operator()(const content::Event& c) const {
    std::string out = "Event { title: ";
    append_quoted(out, c.title);
    out += ", start: ";
    append_time(out, c.start);
    out += ", end: ";
    if (c.end) {
      out += "Some(";
      append_time(out, *c.end);
      out += ")";
    } else {
      out += "None";
    }
    out += " }";
    return out;
  }
};

}  // namespace

std::string content_summary(const MemContent& content) { return std::visit(Summarise{}, content); }

}  // namespace nerivo
