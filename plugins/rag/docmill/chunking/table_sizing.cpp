// table-aware sizing and contents clean-up.
#include <algorithm>
#include <cstring>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/default_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::chunking {

// "\|.*\|.*\|" finds at most one match per line ("." stops only at "\n", and the
// greedy match runs to the line's last bar), exactly on the lines holding three or
// more bars; counting bars per line gives that number in one pass
// (tests/cpp/docmill/chunking compare it with the expression).
TableShare measure_table_share(std::string_view text) {
    TableShare share;
    const char *p = text.data(), *end = p + text.size();
    while (true) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = nl ? nl : end;
        int bars = 0;
        for (const char *q = p; bars < 3;) {
            q = static_cast<const char *>(std::memchr(q, '|', static_cast<size_t>(line_end - q)));
            if (!q) break;
            ++bars;
            ++q;
        }
        if (bars >= 3) ++share.table_lines;
        if (!nl) break;
        ++share.total_lines;
        p = nl + 1;
    }
    return share;
}

namespace {

// `text` without the pattern's matches (re.sub with an empty replacement) into
// `storage`, sized once; false, with nothing written, when there is no match.
bool remove_matches(const common::regex::Regex &pattern, std::string_view text, std::string &storage) {
    std::string out;
    size_t kept_from = 0;
    bool found = false;
    pattern.for_each(common::regex::Subject::trusted(text), [&](const common::regex::Match &m) {
        if (!found) out.reserve(text.size());
        found = true;
        out.append(text.substr(kept_from, m.start() - kept_from));
        kept_from = m.end();
        return true;
    });
    if (!found) return false;
    out.append(text.substr(kept_from));
    storage = std::move(out);
    return true;
}

}  // namespace

std::string_view clean_contents(std::string_view text, std::string &storage) {
    // Neither pattern matches empty, so removing the matches is what re.sub("") does.
    static const common::regex::Regex page_marker(R"(\[Page \d+\]\s*\n)");
    static const common::regex::Regex rule_run(R"([·\-=]{3,})");
    const common::regex::Subject checked(text);  // checks the text's UTF-8
    std::string_view current = checked.text();
    // Most texts hold neither pattern: then nothing is copied.
    if (remove_matches(page_marker, current, storage)) current = storage;
    // What is left of valid text after removing whole matches is valid text.
    if (remove_matches(rule_run, current, storage)) current = storage;
    return current;
}

std::string clean_contents(std::string_view text) {
    std::string storage;
    return std::string(clean_contents(text, storage));
}

std::string_view size_for_tables_and_clean(std::string_view text, int64_t &chunk_size, std::string &storage) {
    logger().info("기본 청킹 전략을 사용합니다.");
    TableShare share = measure_table_share(text);
    if (share.dominant()) {
        int64_t original = chunk_size;
        chunk_size = std::max<int64_t>(chunk_size * 8, 2000);
        double percent = static_cast<double>(share.table_lines) / static_cast<double>(share.total_lines) * 100;
        logger().info("테이블 데이터 감지됨: 테이블 라인 " + std::to_string(share.table_lines) + "개/" +
                      std::to_string(share.total_lines) + "개 (" + common::text::format_fixed(percent, 1) + "%)");
        logger().info("청크 크기를 " + std::to_string(original) + "에서 " + std::to_string(chunk_size) +
                      "로 조정하여 테이블 구조 보존");
    }
    return clean_contents(text, storage);
}

std::string size_for_tables_and_clean(std::string_view text, int64_t &chunk_size) {
    std::string storage;
    return std::string(size_for_tables_and_clean(text, chunk_size, storage));
}

}  // namespace docmill::chunking
