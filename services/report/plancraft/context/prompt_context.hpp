// The report generator's two prompt contexts: a query's document hits and web
// hits condensed into numbered plain-text blocks small enough for a local
// model's prompt. Each searches through the generator's external client while
// that client is set and available, else in-process; a failure gives "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::context {

// One entry of a hit as the contexts read it: absent, or present as text
// (`is_text`) or as another kind (`text` then holds str() of it).
struct HitEntry {
    bool present = false;
    bool is_text = false;
    std::string text;
    std::string kind;  // type(value).__name__
};

// One hit: whether it is a map, and the entries the contexts read.
struct Hit {
    bool is_map = true;
    std::string kind;
    // document hits; the metadata's entries are absent unless "metadata" is a map
    HitEntry source, content, meta_source, meta_filename;
    // web hits
    HitEntry title, snippet, description, url;
};

// The search's awaited value: nullopt when it tests false, else its items.
using Hits = std::optional<std::vector<Hit>>;

// The report generator as the contexts see it.
class PromptHost {
  public:
    virtual ~PromptHost() = default;
    // self.logger.<level>(line)
    virtual void log(LogLevel level, const std::string &line) = 0;
    // The external client is set (tests true) and its is_available tests true.
    virtual bool external_rag_ready() = 0;
    virtual bool external_web_ready() = 0;
    // external_rag_client.search(query, max_results=, user_id=self.user_id,
    // rag_search_scope="personal"), awaited; the first `keep` items of a list
    // value as list[:keep] keeps them.
    virtual Hits rag_external(const std::string &query, int64_t max_results, int64_t keep) = 0;
    // self.rag (DocumentProcessor() made and stored when it holds no value)
    // .search(query, user_id=self.user_id, temp_settings=None,
    // rag_search_scope="personal"), awaited; cut the same way.
    virtual Hits rag_fallback(const std::string &query, int64_t keep) = 0;
    // external_web_client.search(query, max_results=), awaited.
    virtual Hits web_external(const std::string &query, int64_t max_results) = 0;
    // A new WebSearchService() stored in self.web, then its search(query,
    // max_results=), awaited.
    virtual Hits web_fallback(const std::string &query, int64_t max_results) = 0;
};

// get_rag_results_for_ollama
std::string rag_context(PromptHost &host, const std::string &query, int64_t max_results);
// get_web_search_results_for_ollama
std::string web_context(PromptHost &host, const std::string &query, int64_t max_results);

// The label of a document hit: the base name of its "source"; for an
// in-process hit (no top-level "source") the base name of its metadata's
// "source", else of its "filename"; else "알 수 없는 출처".
std::string source_label(const Hit &hit);
// `text` cut to `limit` code points: its first limit-3 and "...".
std::string shortened(const std::string &text, std::size_t limit);

}  // namespace plancraft::context
