// UTC timestamps: the clock, and the RFC 3339 text forms stored in the database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nerivo {

// Nanosecond resolution, so that a timestamp written with 9 fraction digits
// reads back unchanged. Representable range: years 1678 to 2261.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

enum class UtcSuffix {
  Z,        // "2024-05-01T10:00:00Z": inside JSON
  Numeric,  // "2024-05-01T10:00:00+00:00": text columns
};

// Seconds always; a fraction only when non-zero: 3 digits for whole
// milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339(Timestamp t, UtcSuffix suffix);

// "YYYY-MM-DD HH:MM:SS[.fff] UTC": the form inside content fingerprints.
std::string format_utc_words(Timestamp t);

// "YYYY-MM-DD HH:MM": the form used in generated context text.
std::string format_minute(Timestamp t);

// Accepts "T", "t" or a blank between date and time, an optional fraction of
// any length (digits past the ninth are dropped), and "Z", "z" or a numeric
// offset, which is applied to give UTC. Anything else, or a value outside the
// representable range, gives nullopt.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Why `t` cannot be the time a message was sent, judged at `now`, or nullopt
// when it can: a message may come from any representable past, and from the
// future only within a day (clocks that disagree), never beyond.
std::optional<std::string> message_time_problem(Timestamp t, Timestamp now);

}  // namespace nerivo
