/*
 * Turns one private microsecond source into seconds or local ISO text. That source yields the
 * system clock's value unless hold() has set the flag, in which case it yields the stored instant,
 * so now() and local_isoformat() freeze together. system_local_strftime() goes past it and reads
 * the system time itself.
 */
#include "common/clock.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

#include "common/datetime.hpp"

namespace common::clock {

namespace {

std::atomic<bool> g_held{false};
std::atomic<int64_t> g_held_micros{0};

int64_t now_micros() {
    if (g_held.load()) return g_held_micros.load();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

double now() { return static_cast<double>(now_micros()) / 1e6; }

std::string local_isoformat() {
    int64_t micros = now_micros();
    int64_t seconds = micros / 1000000;
    int64_t rest = micros % 1000000;
    // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1
    // microsecond splits into 0 and -1, corrected here to second -1 and 999999.
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    return datetime::isoformat(datetime::from_timestamp_local(seconds, static_cast<int>(rest)));
}

std::string system_local_strftime(const char *format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // A result that does not fit the buffer makes strftime return 0, which gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

void hold(std::optional<double> seconds) {
    if (seconds) {
        // The instant is stored before the flag is raised, so a reader that sees the flag never
        // picks up the instant of an earlier hold.
        g_held_micros.store(static_cast<int64_t>(std::llround(*seconds * 1e6)));
        g_held.store(true);
    } else {
        g_held.store(false);
    }
}

}  // namespace common::clock
