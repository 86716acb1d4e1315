#include "services/report/plancraft/context/web_cache.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <ctime>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/context/json_files.hpp"

namespace plancraft::context {

namespace {

// The first two items of a parsed value as Python's value[:2] gives them.
Value first_two(const Value &value) {
    if (value.is_string()) return common::text::cp_slice(value.get<std::string>(), 0, 2);
    Value out = Value::array();
    for (std::size_t i = 0; i < value.size() && i < 2; ++i) out.push_back(value[i]);
    return out;
}

// Microseconds since the epoch of a float timestamp, rounded as datetime
// rounds (half to even), then moved to local wall-clock time.
int64_t local_microseconds(double seconds) {
    auto us = static_cast<int64_t>(std::nearbyint(seconds * 1e6));
    auto whole = static_cast<time_t>(us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000));
    struct tm local {};
    localtime_r(&whole, &local);
    return us + static_cast<int64_t>(local.tm_gmtoff) * 1000000;
}

}  // namespace

std::optional<Value> web_search_record(const Value &raw) {
    if (!raw.is_object()) return std::nullopt;
    Value record = Value::object();
    record["type"] = "web";
    for (const auto &field : WEB_RECORD_FIELDS) record[field.key] = common::get_or(raw, field.key, field.fallback);
    if (!common::truthy(record["url"])) return std::nullopt;
    return record;
}

std::string cache_key(const std::string &text) { return common::md5::hexdigest(text); }

std::string cache_file(const std::string &cache_dir, const std::string &key) {
    return common::paths::join(cache_dir, key + ".json");
}

std::optional<std::vector<Value>> read_web_cache(const std::string &path, const LogSink &log) {
    if (!common::paths::exists(path)) return std::nullopt;
    if (common::clock::now() - modification_time(path) >= WEB_CACHE_SECONDS) return std::nullopt;
    try {
        Value data = read_json_file(path);
        // A text iterates as its characters (none of them a hit); any other
        // value that is not a list cannot be read as records.
        if (!data.is_array() && !data.is_string())
            throw common::TypeError(std::string("cache file holds ") + json_kind(data) + ", not a list");
        log(LogLevel::debug, "캐시 파일 내용: " + json_file_text(first_two(data)));
        std::vector<Value> kept;
        if (data.is_array())
            for (const auto &item : data)
                if (auto record = web_search_record(item)) kept.push_back(std::move(*record));
        Value shown = Value::array();
        for (std::size_t i = 0; i < kept.size() && i < 2; ++i) shown.push_back(kept[i]);
        log(LogLevel::debug, "검증된 결과: " + json_file_text(shown));
        return kept;
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("캐시 파일 읽기 실패: ") + e.what());
        return std::nullopt;
    }
}

bool local_age_below(const std::string &path, int64_t expiry) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    double mtime = modification_time(path);
    int64_t age = local_microseconds(common::clock::now()) - local_microseconds(mtime);
    // timedelta comparison in microseconds; an expiry past that range is never reached.
    if (expiry > INT64_MAX / 1000000) return true;
    if (expiry < INT64_MIN / 1000000) return false;
    return age < expiry * 1000000;
}

std::optional<Value> cached_object(const std::string &path) {
    Value data = read_json_file(path);
    if (data.is_null()) return std::nullopt;
    if (!data.is_object()) throw common::TypeError(std::string("expected a JSON object, found ") + json_kind(data));
    return data;
}

}  // namespace plancraft::context
