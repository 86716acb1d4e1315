/*
 * Answers a query from the host's cache when it can, and otherwise runs the plugin, keeps the hits
 * that pass validation, saves them and returns the asked-for number. The key depends on the query
 * alone, so one entry serves calls with different counts, which is why the list is saved before it
 * is cut. A search with no valid hit leaves the cache untouched.
 */
#include "services/report/plancraft/context/web_search.hpp"

#include "common/errors.hpp"
#include "services/report/plancraft/context/service_search.hpp"

namespace plancraft::context {

namespace {

std::vector<HostRef> first(std::vector<HostRef> items, int64_t max_results) {
    items.resize(slice_end(max_results, items.size()));
    return items;
}

}  // namespace

std::vector<HostRef> web_search(WebSearchHost &host, const std::string &query, int64_t max_results) {
    try {
        std::string key = host.cache_key(query);
        if (auto cached = host.cached(key)) {
            host.log(LogLevel::debug, "[WebSearch] 캐시된 결과 사용: " + query);
            return first(std::move(*cached), max_results);
        }
        host.log(LogLevel::debug, "[WebSearch] 검색 시작: " + query);
        auto hits = host.plugin_search(query, max_results);
        if (!hits) {
            host.log(LogLevel::warning, "[WebSearch] 검색 결과 없음: " + query);
            return {};
        }
        std::vector<HostRef> good;
        for (const auto &hit : *hits)
            if (auto record = host.validated(hit)) good.push_back(std::move(*record));
        if (!good.empty()) {
            host.log(LogLevel::debug, "[WebSearch] 검색 결과 캐시 저장: " + std::to_string(good.size()) + "개");
            host.save(key, good);
        }
        return first(std::move(good), max_results);
    } catch (const common::CancelledError &) {
        // This handler stands before the general one so that a cancellation is not logged as a
        // failed search.
        throw;
    } catch (const std::exception &e) {
        host.log(LogLevel::error, std::string("[WebSearch] 웹 검색 실패: ") + e.what());
        host.print_trace(std::current_exception());
        return {};
    }
}

}  // namespace plancraft::context
