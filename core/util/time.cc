/*
 * Converts Timestamp values to and from RFC 3339 text. Formatting splits a timestamp into calendar
 * fields and writes fixed-width digits by hand. parse_rfc3339 checks a fixed 19-byte date-time
 * layout, then reads an optional fraction and a required zone. It validates the calendar date and
 * year range and shifts by the offset to give UTC. message_time_problem formats its complaint with
 * format_rfc3339.
 */
#include "core/util/time.h"

#include <date/date.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace nerivo {
namespace {

using std::chrono::nanoseconds;

// Writes `n` as exactly `width` decimal digits.
void append_digits(std::string& out, int64_t n, int width) {
  // Filled from the right, so zeros pad the front: 7 at width 2 gives "07"; n must be non-negative
  // and width at most 16.
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Writes the fraction (with its leading point) in the shortest of the three
// allowed widths; nothing for a whole second.
void append_fraction(std::string& out, int64_t ns) {
  if (ns == 0) return;
  out.push_back('.');
  // Example: 1,500,000 ns is not whole milliseconds but is whole microseconds, so it is written as
  // ".001500".
  if (ns % 1000000 == 0) {
    append_digits(out, ns / 1000000, 3);
  } else if (ns % 1000 == 0) {
    append_digits(out, ns / 1000, 6);
  } else {
    append_digits(out, ns, 9);
  }
}

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t ns;
};

Parts split(Timestamp t) {
  // Flooring to the day, rather than truncating toward the epoch, keeps rest in [0, 24 h) for
  // times before 1970, so hh_mm_ss gives fields in range: 1969-12-31T23:00 is day -1 with 23 hours
  // left over.
  auto day_point = std::chrono::floor<date::days>(t);
  date::year_month_day ymd{day_point};
  auto rest = t - day_point;
  auto hms = date::hh_mm_ss<nanoseconds>(rest);
  return Parts{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               static_cast<int64_t>(hms.subseconds().count())};
}

bool digits(std::string_view s, size_t pos, size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  value = v;
  return true;
}

}  // namespace

Timestamp now_utc() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

namespace {

// "YYYY-MM-DD" sep "HH:MM:SS" and the fraction; snprintf-free, since every
// stored record formats several timestamps.
void append_date_time(std::string& out, const Parts& p, char sep) {
  append_digits(out, p.year, 4);
  out.push_back('-');
  append_digits(out, p.month, 2);
  out.push_back('-');
  append_digits(out, p.day, 2);
  out.push_back(sep);
  append_digits(out, p.hour, 2);
  out.push_back(':');
  append_digits(out, p.minute, 2);
  out.push_back(':');
  append_digits(out, p.second, 2);
  append_fraction(out, p.ns);
}

}  // namespace

std::string format_rfc3339(Timestamp t, UtcSuffix suffix) {
  std::string out;
  out.reserve(36);
  append_date_time(out, split(t), 'T');
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::string format_utc_words(Timestamp t) {
  std::string out;
  out.reserve(36);
  append_date_time(out, split(t), ' ');
  out += " UTC";
  return out;
}

// Seconds and fraction are dropped, not rounded: 10:59:59.9 prints as "10:59".
std::string format_minute(Timestamp t) {
  Parts p = split(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u", p.year, p.month, p.day, p.hour,
                p.minute);
  return buf;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  unsigned y, mo, d, h, mi, se;
  // The year is read before the length test because digits checks its own bounds; once size >= 19
  // is known, the fixed indexes up to 18 can be read directly.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  // Time fields are range-checked here, so a leap second :60 is refused; month and day wait for
  // ymd.ok() below.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Digits past the ninth are read and dropped (truncated, not rounded).
    static constexpr int64_t kScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                           10000,      1000,      100,      10,      1};
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Example: ".5" leaves ns = 5 after one digit, and kScale[1] scales it to 500,000,000;
      // twelve digits keep the first nine and scale by kScale[9] = 1.
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    ns *= kScale[std::min<size_t>(pos - start, 9)];
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Example: "+05:30" gives 330 minutes, and subtracting it below turns 10:00+05:30 into 04:30Z.
    offset_minutes = int(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  date::year_month_day ymd{date::year{int(y)}, date::month{mo}, date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  // Outside these years the nanosecond count would overflow.
  if (y < 1678 || y > 2261) return std::nullopt;
  auto local = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
               std::chrono::seconds{se};
  auto utc = local - std::chrono::minutes{offset_minutes};
  return Timestamp{std::chrono::duration_cast<nanoseconds>(utc.time_since_epoch()) +
                   nanoseconds{ns}};
}

std::optional<std::string> message_time_problem(Timestamp t, Timestamp now) {
  const auto day = std::chrono::hours(24);
  // The first test keeps now + day from overflowing past Timestamp::max(). Any past time passes,
  // and so does a future one up to a day ahead.
  if (now < Timestamp::max() - day && t > now + day)
    return "a message time more than a day in the future (" + format_rfc3339(t, UtcSuffix::Z) + ")";
  return std::nullopt;
}

}  // namespace nerivo
