// A Unix time as the ISO text of the local date and time, the way Python's
// datetime.fromtimestamp(t).isoformat() writes it.
#pragma once

#include <cstdint>
#include <string>

namespace docmill::store {

// Microseconds rounded half to even from the fraction; ".ffffff" only when not
// zero. Throws common::ValueError when the time is outside years 1..9999 or the
// platform's range.
std::string local_isoformat(double seconds);
std::string local_isoformat(int64_t seconds);

}  // namespace docmill::store
