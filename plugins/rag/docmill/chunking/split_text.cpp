// the chunking entry, its dispatch, the final merge and the records.
#include "plugins/rag/docmill/chunking/split_text.hpp"

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/code_points.hpp"
#include "plugins/rag/docmill/chunking/default_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::chunking {

namespace text = common::text;

namespace {

// The marks count only with a blank behind them, so the point in "3.14" is no separator here,
// while it is one in the bare set below.
const std::vector<std::string> &spaced_punctuation() {
    static const std::vector<std::string> seps = {"\n\n", "\n", ". ", "! ", "? ", ", ", " ", ""};
    return seps;
}
const std::vector<std::string> &bare_punctuation() {
    static const std::vector<std::string> seps = {"\n\n", "\n", ".", "!", "?", ",", " ", ""};
    return seps;
}

std::unique_ptr<TextSplitter> recursive(int64_t chunk_size, int64_t chunk_overlap,
                                        const std::vector<std::string> &separators) {
    RecursiveSplitterParams p;
    p.chunk_size = chunk_size;
    p.chunk_overlap = chunk_overlap;
    p.separators = separators;
    return std::make_unique<RecursiveCharacterTextSplitter>(std::move(p));
}

// Shared default for calls without a factory of their own; it lives until the program ends, so
// split_text can hold a reference to it.
const SplitterFactory &facility() {
    static const SplitterFactory f;
    return f;
}

// settings.get(key, default) of an integer setting.
int64_t int_setting(const common::Value &settings, const char *key, int64_t fallback) {
    // Only a missing key gives the fallback. A key that holds null, the text "1000" or the float
    // 1000.0 throws, and the error leaves split_text.
    if (!settings.is_object() || !settings.contains(key)) return fallback;
    const common::Value &v = settings[key];
    if (v.is_number_integer()) return v.get<int64_t>();
    throw common::TypeError(std::string("setting ") + key + " must be an integer, not " + common::py_repr(v));
}

// Returned as found, not as a bool, so the strategy log line can show the setting's own form;
// conditions pass it through truthy.
common::Value flag_setting(const common::Value &settings, const char *key) {
    if (!settings.is_object() || !settings.contains(key)) return false;
    return settings[key];
}

// Picks the splitter in stages: the standard one is handed to the choice by file extension, and
// the content decides only when that returns none. The resulting chunks then go through
// merge_small_chunks. sizes is a copy, so the caller's values stay as they are.
std::vector<ChunkRecord> default_path(const std::string &source, const std::optional<std::string> &file_ext,
                                      std::unique_ptr<TextSplitter> text_splitter, ChunkSizes sizes,
                                      const SplitterFactory &factory) {
    std::string cleaned;  // holds the text only when the clean-up changed it
    // cleaned must outlive text, which may be a view into it.
    std::string_view text = size_for_tables_and_clean(source, sizes.chunk_size, cleaned);
    text_splitter = splitter_for_extension(file_ext, std::move(text_splitter), sizes, factory);
    if (!text_splitter) text_splitter = splitter_by_content(text, sizes, factory);
    std::vector<std::string> chunks =
        structured_block_chunks(common::regex::Subject::trusted(text), *text_splitter, sizes, factory);
    std::vector<ChunkRecord> records;
    for (auto &merged : merge_small_chunks(std::move(chunks), sizes.chunk_size)) {
        ChunkRecord r;
        // Marked pieces leave merge_small_chunks unstripped, so this strip is still needed. Equal
        // sizes mean nothing was trimmed, and the string can be moved instead of copied.
        std::string_view trimmed = text::strip(merged);
        r.text = trimmed.size() == merged.size() ? std::move(merged) : std::string(trimmed);
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace

std::unique_ptr<TextSplitter> SplitterFactory::from_language(const LanguageArg &language, int64_t chunk_size,
                                                             int64_t chunk_overlap) const {
    return RecursiveCharacterTextSplitter::from_language(language, chunk_size, chunk_overlap);
}

// Sizes up to and including 200 take the spaced separators; 201 already takes the bare ones.
std::unique_ptr<TextSplitter> SplitterFactory::standard(int64_t chunk_size, int64_t chunk_overlap) const {
    return recursive(chunk_size, chunk_overlap, chunk_size <= 200 ? spaced_punctuation() : bare_punctuation());
}

// A sub_chunk that holds null is still written, as only an absent optional leaves the key out.
// Explicit metadata wins over metadata_item.
common::Value record_to_value(const ChunkRecord &record) {
    common::Value v = common::Value::object();
    v["text"] = record.text;
    v["page"] = record.page;
    v["total_pages"] = record.total_pages;
    if (record.sub_chunk) v["sub_chunk"] = *record.sub_chunk;
    if (record.fallback) v["fallback"] = true;
    if (record.metadata)
        v["metadata"] = *record.metadata;
    else if (record.metadata_item)
        v["metadata"] = common::Value::object();
    return v;
}

namespace {
// A static inside a function is built on first use, so installing works even while other source
// files initialise their globals. Replacing it takes no lock: install before other threads read
// it.
Handovers &installed_handovers() {
    static Handovers h;
    return h;
}
}  // namespace

void install_default_handovers(Handovers handovers) { installed_handovers() = std::move(handovers); }
const Handovers &default_handovers() { return installed_handovers(); }

// Splits the non-blank pages as one text, so a chunk may span pages and each record says page 1.
// total_pages still counts blank items: three items with one blank give 3.
std::vector<ChunkRecord> page_documents_joined(const std::vector<PageItem> &items, ChunkSizes sizes,
                                               const SplitterFactory &factory) {
    std::vector<std::string_view> kept;
    for (const auto &item : items) {
        std::string_view trimmed = text::strip(item.text);
        if (!trimmed.empty()) kept.push_back(trimmed);
    }
    std::vector<ChunkRecord> records;
    if (kept.empty()) return records;
    std::string joined;
    for (size_t k = 0; k < kept.size(); ++k) {
        // The blank line is also the first of the separators used below, which makes a page
        // boundary a place to cut.
        if (k) joined += "\n\n";
        joined += kept[k];
    }
    // Always the bare-punctuation separators, whatever the chunk size.
    auto splitter = recursive(sizes.chunk_size, sizes.chunk_overlap, bare_punctuation());
    for (const auto &piece : splitter->split_text(joined)) {
        std::string_view trimmed = text::strip(piece);
        if (trimmed.empty()) continue;
        ChunkRecord r;
        r.text = std::string(trimmed);
        r.page = 1;
        r.total_pages = static_cast<int64_t>(items.size());
        r.fallback = true;
        records.push_back(std::move(r));
    }
    return records;
}

// Joins neighbouring short pieces while they stay below half the chunk size. Example with
// chunk_size 1000 and pieces of 200, 250 and 100 code points: 200 + 250 is below 500, so they form
// a text of 451 with the line feed; 451 + 100 is not, so the 451 goes out and the 100 starts a new
// text. A running text goes out even when short if the next piece is too large to join.
std::vector<std::string> merge_small_chunks(std::vector<std::string> chunks, int64_t chunk_size) {
    // Python's floor division; chunk sizes are positive here.
    const int64_t min_chunk_size = chunk_size >= 0 ? chunk_size / 2 : -((-chunk_size + 1) / 2);
    std::vector<std::string> merged;
    std::string current;
    int64_t current_len = 0;
    auto flush = [&] {
        if (!current.empty()) {
            std::string_view trimmed = text::strip(current);
            if (trimmed.size() == current.size())
                merged.push_back(std::move(current));
            else
                merged.emplace_back(trimmed);
        }
        // A moved-from string has no specified content, so it is cleared before reuse. trimmed
        // points into current and has been copied by then.
        current.clear();
        current_len = 0;
    };
    for (auto &piece : chunks) {
        // Marked pieces stand alone whatever their length, and the flush before them keeps the
        // document order. The prefixes have no closing bracket, so "[표 1]" matches too.
        if (text::starts_with(piece, "[표") || text::starts_with(piece, "[이미지") ||
            text::starts_with(piece, "[메타데이터")) {
            flush();
            merged.push_back(std::move(piece));
            continue;
        }
        // Counted in code points: 200 Hangul syllables take 600 bytes in UTF-8 and would exceed a
        // minimum of 500 if bytes were counted.
        auto piece_len = static_cast<int64_t>(cp_count(piece));
        if (current_len + piece_len < min_chunk_size) {
            // The joining line feed is not counted in this test, but it is part of
            // the running text, so the next test counts it.
            if (!current.empty()) {
                current += '\n';
                ++current_len;
            }
            current += piece;
            current_len += piece_len;
        } else {
            flush();
            current = std::move(piece);
            current_len = piece_len;
        }
    }
    // The last running text has no following piece to push it out.
    flush();
    return merged;
}

// Runs numbered steps whose order decides the result: page items come before page markers, those
// before the semantic attempts, and the default path takes what is left. A handover that returns
// records ends the call, even if its list is empty.
std::vector<ChunkRecord> split_text(const SplitTextArgs &args, const ChunkingServices &services) {
    const SplitterFactory &factory = services.factory ? *services.factory : facility();

    // 1. Settings, read anew on every call.
    common::Value settings = services.settings ? services.settings() : get_rag_settings();
    common::Value semantic_chunker = flag_setting(settings, "semantic_chunker");
    common::Value process_text_only = flag_setting(settings, "process_text_only");

    // 2. Chunk-size policy, on the strategy as passed.
    std::optional<std::string> strategy = args.chunking_strategy;
    ChunkSizes sizes;
    if (strategy && *strategy == "page") {
        // The size settings are not read on this route, so a wrong type there cannot throw. Step 3
        // fills in only "semantic" or "default", so "page" has to come from the caller.
        sizes = {3000, 200};
        logger().info("페이지 청킹 전략: 고정 청크 크기 " + std::to_string(sizes.chunk_size) +
                      "자 사용 (임계값: " + std::to_string(sizes.chunk_size * 3) + "자)");
    } else {
        sizes = {int_setting(settings, "chunk_size", 1000), int_setting(settings, "chunk_overlap", 200)};
    }

    // 3. Strategy from the settings.
    if (!strategy) strategy = common::truthy(semantic_chunker) ? "semantic" : "default";

    // 4. Page documents.
    if (args.page_texts && !args.page_texts->empty()) {
        // Page items win over args.text, which may be absent here; an empty list falls through to
        // the text.
        if (services.handovers.page_documents)
            return services.handovers.page_documents(*args.page_texts, *strategy, sizes);
        return page_documents_joined(*args.page_texts, sizes, factory);
    }

    // 5. Page markers.
    if (*strategy == "page" && args.text && !args.text->empty()) {
        if (services.handovers.page_markers) {
            if (auto records = services.handovers.page_markers(*args.text, sizes)) return std::move(*records);
        }
        // Only the strategy changes: sizes stay at 3000 and 200 for the default path.
        strategy = "default";
    }

    // 6. Empty input.
    if (!args.text || text::strip(*args.text).empty()) return {};
    const std::string &source = *args.text;

    // 7. The standard splitter (also when a semantic attempt ends the call).
    std::unique_ptr<TextSplitter> text_splitter = factory.standard(sizes.chunk_size, sizes.chunk_overlap);

    // 8. The strategy line.
    logger().info("Chunking strategy: " + *strategy + ", Semantic chunker: " + common::py_str(semantic_chunker) +
                  ", Process text only: " + common::py_str(process_text_only));

    // 9. Semantic attempts.
    if (*strategy == "semantic" && common::truthy(semantic_chunker)) {
        // Strategy and setting must both ask for it, so an explicit "semantic" with the setting
        // off goes straight to the default path. An empty handover is skipped, and nullopt moves
        // on to the next step.
        if (services.handovers.semantic_first) {
            if (auto records = services.handovers.semantic_first(source, sizes)) return std::move(*records);
        }
        if (services.handovers.semantic_second) {
            if (auto records = services.handovers.semantic_second(source, sizes)) return std::move(*records);
        }
    }

    // 10. The default path.
    return default_path(source, args.file_ext, std::move(text_splitter), sizes, factory);
}

}  // namespace docmill::chunking
