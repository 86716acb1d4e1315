// The in-process web search's result cache: one JSON file per query, named by
// the MD5 of the query, fresh for a day after each write; and the freshness
// and lookup rules of the report module's JSON file cache (CacheManager).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::context {

using common::Value;

inline constexpr double WEB_CACHE_SECONDS = 86400.0;

// The entries a WebSearchResult takes from a raw hit, in record order after
// "type" (always "web"), with the value taken when the hit lacks the key.
struct WebRecordField {
    const char *key;
    const char *fallback;
};
inline constexpr WebRecordField WEB_RECORD_FIELDS[] = {
    {"title", "제목 없음"}, {"url", ""}, {"description", ""}, {"engine", "unknown"}};

// A raw hit as a WebSearchResult ("type", "title", "url", "description",
// "engine"), or nullopt for a hit that is not a map or whose "url" is false.
std::optional<Value> web_search_record(const Value &raw);

// hashlib.md5(text.encode()).hexdigest()
std::string cache_key(const std::string &text);
// cache_dir/<key>.json
std::string cache_file(const std::string &cache_dir, const std::string &key);

// _get_from_cache on the file `path`: nullopt when it is missing or a day old
// (the existence and age tests throw to the caller); otherwise the file's valid
// records, with the two debug lines; an unreadable file or one that holds no
// list gives the line "캐시 파일 읽기 실패: ..." and nullopt.
std::optional<std::vector<Value>> read_web_cache(const std::string &path, const LogSink &log);

// CacheManager.is_cache_valid: the age as the difference of local wall-clock
// date-times (so a change of the local offset shifts it), below `expiry`
// seconds. A path whose status cannot be read counts as missing.
bool local_age_below(const std::string &path, int64_t expiry);

// What CacheManager.get_cached_data reads from a fresh entry: the object, or
// nullopt for JSON null; anything else throws (the caller logs it).
std::optional<Value> cached_object(const std::string &path);

}  // namespace plancraft::context
