// The wall clock, injectable: code that stamps or ages files asks here, and
// tests hold it still at a chosen instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace common::clock {

// Seconds since the epoch with microseconds (time.time()), or the held instant.
double now();
// now() as local date and time, datetime.isoformat() form (no offset;
// ".ffffff" only when the microseconds are not 0).
std::string local_isoformat();

// The system's current time (never a held instant: log lines and names that
// must differ between runs) in local time, formatted by strftime.
std::string system_local_strftime(const char *format);

// Holds the clock at `seconds`; nullopt lets it run again. Thread-safe.
void hold(std::optional<double> seconds);

}  // namespace common::clock
