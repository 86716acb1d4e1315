// The steps of split_text's default path: table-aware sizing and contents
// clean-up, the splitter by file extension, code
// language detection and structured-block chunking.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/rag/docmill/chunking/handover.hpp"
#include "plugins/rag/docmill/chunking/text_splitter.hpp"

namespace docmill::chunking {

// ---- table-aware sizing ----

struct TableShare {
    int64_t table_lines = 0;  // matches of "\|.*\|.*\|": lines holding three or more "|"
    int64_t total_lines = 1;  // pieces of text.split("\n")
    bool dominant() const {
        return table_lines > 0 && static_cast<double>(table_lines) / static_cast<double>(total_lines) > 0.5;
    }
};
TableShare measure_table_share(std::string_view text);
// Removes "[Page N]" markers with the white space up to their last line feed, then runs of three or more of "·-=".
std::string clean_contents(std::string_view text);
// The same into `storage` when anything is removed; otherwise a view of `text` (no copy).
std::string_view clean_contents(std::string_view text, std::string &storage);
// The whole step: the path's opening line, the enlargement (logged) and the clean-up.
std::string size_for_tables_and_clean(std::string_view text, int64_t &chunk_size);
std::string_view size_for_tables_and_clean(std::string_view text, int64_t &chunk_size, std::string &storage);

// ---- splitters by extension and by detected language ----

// The language of a file extension (lower-cased first, nothing trimmed), from the 36-entry map.
std::optional<Language> language_for_extension(std::string_view file_ext);
// By extension: the preset for the extension (guarded), the standard splitter kept
// when the extension is absent or unmapped, null when building the preset failed.
std::unique_ptr<TextSplitter> splitter_for_extension(const std::optional<std::string> &file_ext,
                                                     std::unique_ptr<TextSplitter> standard, ChunkSizes sizes,
                                                     const SplitterFactory &factory);
// The code-language detectors, in order: "cpp", "python", "javascript", "java", or "" when none holds.
std::string detect_code_language(std::string_view text);
// By detection: a preset by detected language, else the standard splitter built anew. Not guarded.
std::unique_ptr<TextSplitter> splitter_by_content(std::string_view text, ChunkSizes sizes,
                                                  const SplitterFactory &factory);

// ---- structured blocks ----

// A text passed as a string is checked for valid UTF-8; the default path passes its
// cleaned text as Subject::trusted, already checked by the clean-up.
std::vector<std::string> structured_block_chunks(const common::regex::Subject &text, const TextSplitter &text_splitter,
                                                 ChunkSizes sizes, const SplitterFactory &factory);

// `text` with needle after needle removed everywhere (Python's `text = text.replace(needle, "")`
// in a loop). Each needle is given by its own span in `text` (byte offsets,
// ascending, disjoint); every needle begins with `lead`. Linear when the result
// is provably the text minus the spans, else the literal loop.
std::string remove_in_order(std::string_view text, const std::vector<std::pair<size_t, size_t>> &spans,
                            std::string_view lead);

}  // namespace docmill::chunking
