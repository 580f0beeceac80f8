#pragma once
// The one source of "now" for everything that stores or compares instants,
// so that tests can move time instead of sleeping.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant utcnow();
// Tests only: replace the clock (nullptr restores the system clock).
// Safe to call while other threads read the clock.
void set_test_clock(std::function<Instant()> fn);

// Database form: "YYYY-MM-DD HH:MM:SS.ffffff" (UTC, no zone).
std::string to_db_text(Instant t);
// Reads the database form back (also accepts no fraction, a 'T', and a trailing
// "+00:00" or "Z"); nullopt for anything else.
std::optional<Instant> from_db_text(std::string_view s);
// Answer form: ISO 8601 with "+00:00"; the fraction only when it is not zero.
std::string to_iso(Instant t);

// The instant as a calendar time in the process's time zone (TZ), for what
// people read as local: file names, default lecture dates, hours of the day.
// A test that changes TZ calls tzset() afterwards.
std::tm to_local_tm(Instant t);
// Local date "YYYY-MM-DD".
std::string local_date_text(Instant t);

}  // namespace kiv::core
