#include "plugins/rag/docmill/store/modification_date.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/errors.hpp"

namespace docmill::store {

namespace {

std::string format(int64_t secs, int64_t micros) {
    if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max())
        throw common::ValueError("timestamp out of range for platform time_t");
    time_t t = static_cast<time_t>(secs);
    tm local{};
    if (!localtime_r(&t, &local)) throw common::ValueError("timestamp out of range for platform localtime()");
    int64_t year = int64_t(local.tm_year) + 1900;
    if (year < 1 || year > 9999) throw common::ValueError("year " + std::to_string(year) + " is out of range");
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year), local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out(buf, n);
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(micros));
        out += buf;
    }
    return out;
}

// Python's _PyTime_Round with half-even.
double round_half_even(double x) {
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

}  // namespace

std::string local_isoformat(double seconds) {
    if (std::isnan(seconds)) throw common::ValueError("Invalid value NaN (not a number)");
    double intpart = 0;
    double floatpart = std::modf(seconds, &intpart);
    floatpart = round_half_even(floatpart * 1e6);
    if (floatpart >= 1e6) {
        floatpart -= 1e6;
        intpart += 1.0;
    } else if (floatpart < 0) {
        floatpart += 1e6;
        intpart -= 1.0;
    }
    if (!(intpart >= -9.2e18 && intpart <= 9.2e18))
        throw common::ValueError("timestamp out of range for platform time_t");
    return format(static_cast<int64_t>(intpart), static_cast<int64_t>(floatpart));
}

std::string local_isoformat(int64_t seconds) { return format(seconds, 0); }

}  // namespace docmill::store
