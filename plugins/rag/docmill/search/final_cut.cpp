/*
 * Shapes the allocated results of a search into the list it returns. One setting picks the path:
 * normally results are sorted by final score, those under the threshold dropped and the rest cut
 * to top_k; in large-context mode each matched file is fetched per owner and its stored chunks
 * become results with copied or derived scores. The expansion applies neither top_k nor the
 * threshold, and falls back to its unchanged input when it finds nothing or fails. Both paths end
 * in the same summary log lines, which leave the results as they are.
 */
#include "plugins/rag/docmill/search/final_cut.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace text = common::text;

namespace {

// Counts true as 1 and false as 0, as Python does. Text is not parsed, even when it spells a
// number: it throws, as null does, so a malformed score stops the caller instead of passing as
// zero.
double number(const Value &v, const char *what) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    throw common::TypeError(std::string(what) + " is not a number: " + common::py_repr(v));
}

// metadata[map][key] of a source map, `fallback` when the map or key is absent.
double entry(const Value &metadata, const char *map, const char *key, double fallback) {
    const Value m = value_or(metadata, map, Value::object());
    // The fallback stands in only for something absent. A value of another type under the map's
    // name throws.
    if (!m.is_object()) throw common::TypeError(std::string(map) + " is not a map");
    return number(value_or(m, key, fallback), key);
}

// Cases 2 and 3 of the score rule: scores inherited from the file's first
// allocated result, or fixed ones when the file has none.
void set_derived_scores(Value &meta, const SearchResult *original) {
    Value main = Value::object(), sub = Value::object(), core = Value::object();
    if (original) {
        const Value &om = original->metadata;
        // The other chunks of a matched file get four fifths of its score: an original at 0.9
        // gives 0.72, and one without a final_score gives 0.7 * 0.8 = 0.56. The exact match score
        // is set to 0 instead of inherited, since this chunk's own text equals none of the
        // allocated results.
        meta["final_score"] = number(value_or(om, "final_score", 0.7), "final_score") * 0.8;
        main["similarity_score"] = entry(om, "main_scores", "similarity_score", 0.7) * 0.8;
        main["relevance_score"] = entry(om, "main_scores", "relevance_score", 0.7) * 0.8;
        main["exact_match_score"] = 0.0;
        sub["keyword_quality"] = entry(om, "sub_scores", "keyword_quality", 0.7) * 0.8;
        core["keyword_precision"] = entry(om, "core_scores", "keyword_precision", 0.5) * 0.8;
        core["semantic_relevance"] = entry(om, "core_scores", "semantic_relevance", 0.5) * 0.8;
        // Content quality loses a tenth, not a fifth: the default 0.8 becomes 0.72, while the
        // default keyword precision of 0.5 becomes 0.4.
        core["content_quality"] = entry(om, "core_scores", "content_quality", 0.8) * 0.9;
        // A result of the scoring keeps its recency under "recency", so this reads the default.
        core["recency_score"] = entry(om, "core_scores", "recency_score", 1.0);
    } else {
        meta["final_score"] = 0.6;
        main["similarity_score"] = 0.6;
        main["relevance_score"] = 0.6;
        main["exact_match_score"] = 0.0;
        sub["keyword_quality"] = 0.5;
        core["keyword_precision"] = 0.4;
        core["semantic_relevance"] = 0.4;
        core["content_quality"] = 0.8;
        core["recency_score"] = 1.0;
    }
    // Assigned whole, so maps of these names already in the stored metadata are replaced, not
    // merged with the new scores.
    meta["main_scores"] = std::move(main);
    meta["sub_scores"] = std::move(sub);
    meta["core_scores"] = std::move(core);
}

// The result's source: metadata "source", else a top-level "source"; empty when neither is non-empty text.
std::string matched_source(const SearchResult &r) {
    const Value s = value_or(r.metadata, "source", nullptr);
    if (s.is_string() && !s.get<std::string>().empty()) return s.get<std::string>();
    const Value top = value_or(r.extra, "source", nullptr);
    if (top.is_string()) return top.get<std::string>();
    return {};
}

// Where the store keeps a result's file: its stored path; for an item added
// after the ranking, which has none, its source.
std::string matched_path(const SearchResult &r) { return r.stored_path.empty() ? matched_source(r) : r.stored_path; }

// One fetch to make. The pointer refers into the allocated list, which must therefore outlive this
// struct and keep its elements in place.
struct MatchedFile {
    std::string path;
    std::string owner;
    const SearchResult *original;  // the first allocated result of this file and owner
};

// Fetches the chunks of each file, scores them, then groups them by file and orders each group by
// chunk_index. A throw from here makes expand_whole_files discard the whole expansion, so a partly
// expanded list never reaches the caller.
std::vector<SearchResult> fetch_and_order(const std::vector<SearchResult> &allocated,
                                          const std::vector<MatchedFile> &files, const FileChunksFetch &fetch) {
    // Byte order of UTF-8 text is code-point order, as Python sorts the keys.
    // Files are told apart by source, path and owner: two files of one base
    // name never interleave their chunks.
    using FileKey = std::tuple<std::string, std::string, std::string>;
    std::vector<std::pair<FileKey, SearchResult>> all_chunks;
    for (const MatchedFile &file : files) {
        Value got = fetch(file.path, file.owner);
        const Value documents = value_or(got, "documents", Value::array());
        const Value metadatas = value_or(got, "metadatas", Value::array());
        if (!documents.is_array() || !metadatas.is_array()) throw common::TypeError("store result of unexpected shape");
        // A file without stored chunks is passed over and the others still expand. A failing read
        // ends here too, because it returns empty lists.
        if (documents.empty()) continue;
        logger().info("  - " + file.path + ": " + std::to_string(documents.size()) + "개 청크 발견");
        // Documents and metadatas are paired by position up to the shorter list: with 5 documents
        // and 4 metadatas the fifth document is left out.
        for (size_t i = 0; i < documents.size() && i < metadatas.size(); ++i) {
            const Value &stored = metadatas[i];
            // Null metadata skips just this chunk, whereas metadata of another wrong type ends the
            // expansion.
            if (stored.is_null()) continue;
            if (!stored.is_object()) throw common::TypeError("stored chunk metadata is not a map");
            SearchResult item;
            item.content = documents[i].is_string() ? documents[i].get<std::string>() : common::py_str(documents[i]);
            // The stored metadata is copied first and extended afterwards, so chunk_index and the
            // source stay available for the ordering below.
            item.metadata = stored;
            item.metadata["is_large_context_chunk"] = true;
            item.stored_path = file.path;
            // Compared by text alone and against every allocated result, not just those of this
            // file. A paragraph held by two files is thus an original match in both, with the
            // scores of the first allocated result that has this text. The cost grows with chunks
            // times allocated results.
            const SearchResult *matching = nullptr;
            for (const SearchResult &r : allocated)
                if (r.content == item.content) {
                    matching = &r;
                    break;
                }
            item.metadata["original_match"] = matching != nullptr;
            if (matching) {
                // Only keys the match has are copied; for a missing one the item keeps whatever
                // its stored metadata held.
                for (const char *key : {"final_score", "main_scores", "sub_scores", "core_scores"})
                    if (matching->metadata.contains(key)) item.metadata[key] = matching->metadata[key];
            } else {
                set_derived_scores(item.metadata, file.original);
            }
            // The key reads the item's source, so it has to be built before the item is moved into
            // the list.
            FileKey key{item.source_or(""), file.path, file.owner};
            all_chunks.emplace_back(std::move(key), std::move(item));
        }
    }
    // An empty list tells the caller that nothing was expanded, and it then keeps the allocated
    // results.
    if (all_chunks.empty()) return {};

    // Walking the map in key order gives the order of the files. Inside a group the chunks keep
    // their fetch order, which decides between equal indexes later.
    std::map<FileKey, std::vector<SearchResult>> groups;
    for (auto &[key, item] : all_chunks) groups[key].push_back(std::move(item));
    std::vector<SearchResult> sorted;
    for (auto &[key, items] : groups) {
        // Sorts small pairs of index and position instead of the chunks themselves. A missing
        // chunk_index counts as 0: stored indexes 2, 0 and none give the positions 1, 2, 0. An
        // index that is not a number throws.
        std::vector<std::pair<double, size_t>> order;
        for (size_t i = 0; i < items.size(); ++i)
            order.emplace_back(number(value_or(items[i].metadata, "chunk_index", 0), "chunk_index"), i);
        std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[index, position] : order) sorted.push_back(std::move(items[position]));
    }
    const Logger &log = logger();
    log.info("=== 전체 컨텍스트 포함 결과 ===");
    log.info("- 원본 매칭 결과: " + std::to_string(allocated.size()) + "개");
    log.info("- 확장된 전체 청크: " + std::to_string(sorted.size()) + "개");
    log.info("- 포함된 파일: " + std::to_string(groups.size()) + "개");
    return sorted;
}

std::string key_list(const SearchResult &r) {
    Value keys = Value::array();
    // Held in a local because the iterators point into it.
    const Value whole = r.to_value();
    for (auto it = whole.begin(); it != whole.end(); ++it) keys.push_back(it.key());
    return common::py_str(keys);
}

}  // namespace

bool large_context_mode(const Value &rag_settings) {
    const Value v = value_or(rag_settings, "large_context_chunking", "no");
    // A JSON true has the str form "True" and a number 1 has "1", so settings of those types
    // switch the mode on as their text forms do.
    std::string mode = text::lower(v.is_string() ? v.get<std::string>() : common::py_str(v));
    return mode == "yes" || mode == "true" || mode == "1";
}

std::vector<SearchResult> cut_by_score(std::vector<SearchResult> allocated, int64_t top_k) {
    // A missing score counts as 0, which puts the result behind all positive ones and under the
    // threshold. A score of another type throws, and nothing here catches it.
    auto score = [](const SearchResult &r) {
        const Value v = value_or(r.metadata, "final_score", 0);
        return number(v, "final_score");
    };
    std::stable_sort(allocated.begin(), allocated.end(),
                     [&](const SearchResult &a, const SearchResult &b) { return score(a) > score(b); });
    const size_t original_count = allocated.size();
    std::vector<SearchResult> kept;
    // The bound is inclusive: 0.15 stays and 0.149 goes.
    for (SearchResult &r : allocated)
        if (score(r) >= FINAL_SCORE_THRESHOLD) kept.push_back(std::move(r));
    // Logged before the top_k cut, so it counts only what the threshold removed: of 8 results with
    // 2 under it, the line says 8 to 6 even when top_k is 5.
    if (kept.size() < original_count)
        logger().info("🚫 final_score < " + text::float_repr(FINAL_SCORE_THRESHOLD) + "인 " +
                      std::to_string(original_count - kept.size()) + "개 결과 필터링됨 (원본 " +
                      std::to_string(original_count) + "개 → " + std::to_string(kept.size()) + "개)");
    // Zero and negative values are handled before the cast, since -1 as size_t would be a huge
    // limit and keep everything.
    if (top_k <= 0)
        kept.clear();
    else if (kept.size() > static_cast<size_t>(top_k))
        kept.resize(static_cast<size_t>(top_k));
    return kept;
}

std::vector<SearchResult> expand_whole_files(const std::vector<SearchResult> &allocated, const FileChunksFetch &fetch) {
    const Logger &log = logger();
    log.info("=== RAG_LARGE_CONTEXT_CHUNKING 활성화됨 ===");
    log.info("[DEBUG] 현재 top_k_results 개수: " + std::to_string(allocated.size()));
    if (allocated.empty()) {
        log.info("[DEBUG] top_k_results가 비어있습니다.");
        return allocated;
    }
    // Entries are pairs of path and owner, so one path matched for two owners is fetched twice,
    // once for each.
    std::vector<MatchedFile> files;
    size_t source_count = 0;
    for (size_t position = 0; position < allocated.size(); ++position) {
        const SearchResult &r = allocated[position];
        if (position == 0) {
            log.info("[DEBUG] 첫 번째 결과 구조: " + key_list(r));
            log.info("[DEBUG] 첫 번째 결과 전체: " + common::py_str(r.to_value()));
        }
        std::string path = matched_path(r);
        if (path.empty()) {
            if (position == 0 && r.metadata.is_object())
                log.info("[DEBUG] metadata 내용: " + common::py_str(r.metadata));
            continue;
        }
        log.info("[DEBUG] 소스 발견: " + path);
        bool new_source =
            std::none_of(files.begin(), files.end(), [&](const MatchedFile &f) { return f.path == path; });
        if (new_source) ++source_count;
        // The owner of the matched result bounds what is fetched: a file found
        // under a wide scope never brings in chunks of another owner.
        const Value owner = value_or(r.metadata, "user_id", nullptr);
        // Without a textual user_id there is no owner to bound the fetch, so this result starts
        // none. If that holds for all results, nothing is fetched and the allocated list comes
        // back.
        if (!owner.is_string()) continue;
        bool known = std::any_of(files.begin(), files.end(), [&](const MatchedFile &f) {
            return f.path == path && f.owner == owner.get<std::string>();
        });
        // The first result of a pair becomes the original that its unmatched chunks inherit from;
        // later results of the same pair add no entry.
        if (!known) files.push_back({path, owner.get<std::string>(), &r});
    }
    if (source_count == 0) {
        log.info("매칭된 파일 경로를 찾을 수 없습니다.");
        return allocated;
    }
    log.info("매칭된 파일 " + std::to_string(source_count) + "개에서 모든 청크를 검색합니다.");
    // The expansion is optional to the search: when it fails, the results already allocated still
    // answer the query.
    try {
        std::vector<SearchResult> sorted = fetch_and_order(allocated, files, fetch);
        if (sorted.empty()) return allocated;
        return sorted;
    } catch (const common::CancelledError &) {
        // Rethrown ahead of the general handler, which would otherwise log the cancellation as a
        // failed expansion and let the search go on.
        throw;
    } catch (const std::exception &e) {
        log.error(std::string("전체 청크 검색 중 오류: ") + e.what());
        log.info("원본 top_k 결과를 사용합니다.");
        return allocated;
    }
}

// The two lists serve different lines: the score range covers everything that passed the gate, the
// counts and averages only the final list. The highest score logged may therefore belong to a
// result that is not returned.
void log_result_summary(const std::vector<SearchResult> &results, const std::vector<SearchResult> &processed) {
    const Logger &log = logger();
    if (!results.empty()) {
        std::optional<double> high, low;
        for (const SearchResult &r : processed) {
            std::optional<double> s = r.final_score();
            if (!s) continue;
            high = high ? std::max(*high, *s) : *s;
            low = low ? std::min(*low, *s) : *s;
        }
        // Both bounds are set by the same first score, so testing one covers the other.
        if (high) {
            log.info("최고 점수: " + text::float_repr(*high));
            log.info("최저 점수: " + text::float_repr(*low));
        } else {
            log.info("[RAG] 점수 정보를 추출할 수 없음.");
        }
    }
    size_t vector_count = 0, keyword_count = 0;
    double similarity = 0, relevance = 0, keyword_quality = 0;
    // More lenient than number(): a score of another type counts as 0 here, as it only feeds a log
    // line.
    auto score = [](const SearchResult &r, const char *map, const char *key) {
        const Value m = value_or(r.metadata, map, Value::object());
        const Value v = value_or(m, key, 0);
        return v.is_number() ? v.get<double>() : v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : 0.0;
    };
    for (const SearchResult &r : results) {
        // The expansion copies scores but not this flag, so an expanded chunk counts as a vector
        // result unless its stored metadata has the flag.
        if (common::truthy(value_or(r.metadata, "is_keyword_result", false)))
            ++keyword_count;
        else
            ++vector_count;
        similarity += score(r, "main_scores", "similarity_score");
        relevance += score(r, "main_scores", "relevance_score");
        keyword_quality += score(r, "sub_scores", "keyword_quality");
    }
    // Dividing by 1 for an empty list prints averages of 0.00 instead of dividing by zero.
    const double n = results.empty() ? 1.0 : static_cast<double>(results.size());
    log.info("=== 검색 품질 요약 ===");
    log.info("전체 결과: " + std::to_string(results.size()) + "개 (벡터:" + std::to_string(vector_count) +
             "개, 키워드:" + std::to_string(keyword_count) + "개)");
    log.info("평균 점수: 유사도 " + text::format_fixed(similarity / n, 2) + ", 관련성 " +
             text::format_fixed(relevance / n, 2) + ", 키워드품질 " + text::format_fixed(keyword_quality / n, 2));
}

std::vector<SearchResult> finish_results(std::vector<SearchResult> allocated, int64_t top_k,
                                         const std::vector<SearchResult> &processed, const Value &rag_settings,
                                         const FileChunksFetch &fetch) {
    // Only the chosen branch is evaluated, so the move in the second cannot empty the list for the
    // first.
    std::vector<SearchResult> results = large_context_mode(rag_settings) ? expand_whole_files(allocated, fetch)
                                                                         : cut_by_score(std::move(allocated), top_k);
    log_result_summary(results, processed);
    return results;
}

}  // namespace docmill::search
