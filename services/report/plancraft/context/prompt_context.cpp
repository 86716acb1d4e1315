/*
 * Turns search hits into numbered text blocks for a prompt. Both public contexts hand a search and
 * a block renderer to one shared frame, which runs the search, renders the hits in order, joins
 * them and logs the length. Whatever fails in either callback is logged there and becomes an empty
 * string, while cancellation passes through. The renderers rely on this: they throw on a malformed
 * hit instead of skipping it, so one bad hit empties the whole context.
 */
#include "services/report/plancraft/context/prompt_context.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace plancraft::context {

namespace {

const std::string UNKNOWN_SOURCE = "알 수 없는 출처";

// Must run before a renderer reads any entry, because a hit that is not a map has no meaningful
// entries.
void require_map(const Hit &hit) {
    if (!hit.is_map) throw common::TypeError("'" + hit.kind + "' object has no attribute 'get'");
}

// A path entry as os.path.basename takes it.
std::string path_name(const HitEntry &entry) {
    if (!entry.is_text) throw common::TypeError("expected str, bytes or os.PathLike object, not " + entry.kind);
    return common::paths::basename(entry.text);
}

// A text entry whose length is taken.
const std::string &measured(const HitEntry &entry) {
    if (!entry.is_text) throw common::TypeError("object of type '" + entry.kind + "' has no len()");
    return entry.text;
}

// Rendered blocks already end in a line break, so the added one leaves a blank line between
// neighbours and none after the last.
std::string joined(const std::vector<std::string> &blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) out += "\n";
        out += blocks[i];
    }
    return out;
}

// The context's frame: the catch-all, the no-result line and the summary line.
template <class Search, class Render>
std::string context(PromptHost &host, const char *failure, const char *none, const char *summary,
                    const std::string &query, Search &&search, Render &&render) {
    try {
        // Only nullopt counts as no result. A present but empty list goes on, gives "" and logs a
        // summary with length 0.
        Hits hits = search();
        if (!hits) {
            host.log(LogLevel::debug, none + query);
            return "";
        }
        std::vector<std::string> blocks;
        for (std::size_t i = 0; i < hits->size(); ++i) blocks.push_back(render(i + 1, (*hits)[i]));
        std::string text = joined(blocks);
        host.log(LogLevel::debug, summary + std::to_string(common::text::cp_len(text)) + "자)");
        return text;
    } catch (const common::CancelledError &) {
        // This handler has to precede the general one, or a cancelled request could be swallowed
        // as an ordinary search error.
        throw;
    } catch (const std::exception &e) {
        host.log(LogLevel::error, failure + std::string(e.what()));
        return "";
    }
}

}  // namespace

std::string shortened(const std::string &text, std::size_t limit) {
    if (common::text::cp_len(text) <= limit) return text;
    // Needs a limit of at least 3, because the subtraction is unsigned. With limit 500, a text of
    // 501 code points becomes 497 plus the three dots, exactly 500 again; counting code points
    // keeps Korean text from being cut inside a character.
    return common::text::cp_slice(text, 0, limit - 3) + "...";
}

std::string source_label(const Hit &hit) {
    // A top-level source that is present but not text throws in path_name, whereas metadata
    // entries of another kind are passed over in favour of the next choice.
    if (hit.source.present) return path_name(hit.source);
    if (hit.meta_source.present && hit.meta_source.is_text) return path_name(hit.meta_source);
    if (hit.meta_filename.present && hit.meta_filename.is_text) return path_name(hit.meta_filename);
    return UNKNOWN_SOURCE;
}

std::string rag_context(PromptHost &host, const std::string &query, int64_t max_results) {
    return context(
        host, "RAG 검색 중 오류: ", "RAG 검색 결과 없음: ", "RAG 검색 결과 요약 (길이: ", query,
        [&]() -> Hits {
            if (host.external_rag_ready()) {
                host.log(LogLevel::debug, "✅ 외부 RAG 클라이언트 사용");
                // The limit goes in twice: once as the request to the service, once as the cut
                // applied to whatever it returns.
                return host.rag_external(query, max_results, max_results);
            }
            host.log(LogLevel::debug, "⚠️ 폴백: 내부 DocumentProcessor 사용 (외부 클라이언트 불가)");
            return host.rag_fallback(query, max_results);
        },
        [](std::size_t number, const Hit &hit) {
            require_map(hit);
            std::string label = source_label(hit);
            // Absent content renders as an empty line; content that is present but not text
            // throws.
            std::string content = hit.content.present ? shortened(measured(hit.content), 500) : "";
            return "[출처 " + std::to_string(number) + ": " + label + "]\n" + content + "\n";
        });
}

std::string web_context(PromptHost &host, const std::string &query, int64_t max_results) {
    return context(
        host, "웹 검색 중 오류: ", "웹 검색 결과 없음: ", "웹 검색 결과 요약 (길이: ", query,
        [&]() -> Hits {
            if (host.external_web_ready()) {
                host.log(LogLevel::debug, "✅ 외부 웹검색 클라이언트 사용");
                return host.web_external(query, max_results);
            }
            host.log(LogLevel::debug, "⚠️ 내부 웹검색 서비스 사용 (외부 클라이언트 불가)");
            return host.web_fallback(query, max_results);
        },
        [](std::size_t number, const Hit &hit) {
            require_map(hit);
            // Title and url are never measured, so a value of another kind is shown through its
            // str() form instead of failing as the snippet does.
            std::string title = hit.title.present ? hit.title.text : "제목 없음";
            std::string text;
            // Presence decides, not content: an empty snippet still wins over a filled
            // description.
            if (hit.snippet.present)
                text = shortened(measured(hit.snippet), 300);
            else if (hit.description.present)
                text = shortened(measured(hit.description), 300);
            std::string url = hit.url.present ? hit.url.text : "";
            return "[웹 검색 결과 " + std::to_string(number) + "]\n제목: " + title + "\n내용: " + text +
                   "\n출처: " + url + "\n";
        });
}

}  // namespace plancraft::context
