// WebSearchService.search: the cache first, else the host's web-search plugin,
// whose valid hits are cached whole and returned cut to the count asked for.
// The service's own operations (key, cache read, validation, cache write) are
// reached through the object, so a host's replacement of one is what runs.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "services/report/plancraft/base/log_level.hpp"
#include "services/report/plancraft/cache/report_object.hpp"

namespace plancraft::context {

using cache::HostRef;

class WebSearchHost {
  public:
    virtual ~WebSearchHost() = default;
    virtual void log(LogLevel level, const std::string &line) = 0;
    // self._get_cache_key(query)
    virtual std::string cache_key(const std::string &query) = 0;
    // self._get_from_cache(key) when it answers a non-empty list: its items.
    virtual std::optional<std::vector<HostRef>> cached(const std::string &key) = 0;
    // The plugin's search (parallel_search_windows when IS_WINDOWS, else
    // parallel_search_unix) called with (query, max_results) and awaited:
    // nullopt when its value is false, else the items it iterates.
    virtual std::optional<std::vector<HostRef>> plugin_search(const std::string &query, int64_t max_results) = 0;
    // self._validate_and_format_result(hit) when it answers a non-empty map.
    virtual std::optional<HostRef> validated(const HostRef &hit) = 0;
    // self._save_to_cache(key, records)
    virtual void save(const std::string &key, const std::vector<HostRef> &records) = 0;
    // The failure's trace on standard error.
    virtual void print_trace(const std::exception_ptr &error) = 0;
};

// Never throws an ordinary error: a failure is logged ("[WebSearch] 웹 검색
// 실패: ...", with its trace) and gives an empty list. Interrupts and the
// call's cancellation pass through, with nothing written.
std::vector<HostRef> web_search(WebSearchHost &host, const std::string &query, int64_t max_results);

}  // namespace plancraft::context
