/*
 * Picks the label by testing the facts in a fixed order (main-process flag, worker type, thread
 * name, program path) and returning at the first match.
 */
#include "plugins/rag/docmill/settings/process_label.hpp"

#include "common/text.hpp"

namespace docmill {

std::string get_process_identifier(const ProcessFacts &facts) {
    static const std::string SEARCH = "🔍 검색 워커";
    static const std::string EMBED = "📝 임베딩 워커";
    static const std::string PROCESS = "⚙️ 처리 워커";
    static const std::string RAG = "🔧 RAG 워커";

    if (facts.main_process && *facts.main_process == "1") return "메인 프로세스";

    const std::string worker = facts.worker_type.value_or("");
    if (worker == "search") return SEARCH;
    if (worker == "embedding") return EMBED;
    if (worker == "processing") return PROCESS;
    // An unlisted worker type is shown as it stands, so "ocr" gives "🔧 ocr 워커"; empty and
    // "unknown" go on to the thread name.
    if (!worker.empty() && worker != "unknown") return "🔧 " + worker + " 워커";

    const std::string thread = common::text::lower(facts.thread_name);
    // Order matters for names that hold several words: "Embed-Search-1" is labelled as search.
    if (common::text::contains(thread, "search")) return SEARCH;
    if (common::text::contains(thread, "embed")) return EMBED;
    if (common::text::contains(thread, "process")) return PROCESS;
    if (common::text::contains(thread, "rag")) return RAG;

    if (facts.argv0) {
        if (common::text::contains(*facts.argv0, "morvo-rag")) return "🔧 RAG 서비스";
        if (common::text::contains(*facts.argv0, "docmill")) return "🔧 문서처리 워커";
    }
    return RAG;
}

}  // namespace docmill
