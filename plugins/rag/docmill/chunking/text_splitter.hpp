// The text splitter facility: the recursive character splitter with
// separator lists, keep-separator rules and per-language presets, lengths in code
// points. Its behaviour is the widely used recursive-splitter contract (separator order, merge and overlap rules).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/regex.hpp"

namespace docmill::chunking {

// Anything with split_text(text) -> ordered pieces. Failures are thrown.
class TextSplitter {
  public:
    virtual ~TextSplitter() = default;
    virtual std::vector<std::string> split_text(std::string_view text) const = 0;
};

// Where a kept separator goes: the start of the next piece (True and
// "start") or the end of the previous one ("end").
enum class KeepSeparator { NONE, START, END };

using LengthFunction = std::function<size_t(std::string_view)>;

// The keyword arguments of RecursiveCharacterTextSplitter; the usual defaults.
struct RecursiveSplitterParams {
    int64_t chunk_size = 4000;
    int64_t chunk_overlap = 200;
    std::optional<std::vector<std::string>> separators;  // default "\n\n", "\n", " ", ""
    LengthFunction length_function;                      // empty: the code-point count (Python's len)
    KeepSeparator keep_separator = KeepSeparator::START;
    bool is_separator_regex = false;
    bool strip_whitespace = true;
};

// The language presets (the Language values, in their usual order).
enum class Language {
    CPP,
    GO,
    JAVA,
    KOTLIN,
    JS,
    TS,
    PHP,
    PROTO,
    PYTHON,
    RST,
    RUBY,
    RUST,
    SCALA,
    SWIFT,
    MARKDOWN,
    LATEX,
    HTML,
    SOL,
    CSHARP,
    COBOL,
    C,
    LUA,
    PERL,
    HASKELL,
    ELIXIR,
    POWERSHELL,
    VISUALBASIC6,
};

// "Language.PYTHON": the text form of a value in log lines (str() of the enum in Python 3.11).
std::string language_repr(Language language);
// The language of its value text ("python", "js"), also of the detector names
// "javascript" and "typescript"; nullopt for any other text.
std::optional<Language> language_from_text(std::string_view text);
// The preset separators (regular expressions).
const std::vector<std::string> &separators_for_language(Language language);

// A language given as a Language value or as text (the detector passes "cpp", "javascript" ...).
using LanguageArg = std::variant<Language, std::string>;

class RecursiveCharacterTextSplitter : public TextSplitter {
  public:
    // Throws common::ValueError for a chunk size below 1, a negative overlap or an
    // overlap above the chunk size, and for a separator that is not a valid expression.
    explicit RecursiveCharacterTextSplitter(RecursiveSplitterParams params);

    // A splitter with the language's preset separators, matched as expressions.
    // Throws common::ValueError for a language text that names no preset.
    static std::unique_ptr<RecursiveCharacterTextSplitter> from_language(const LanguageArg &language,
                                                                         int64_t chunk_size, int64_t chunk_overlap);

    std::vector<std::string> split_text(std::string_view text) const override;

    int64_t chunk_size() const { return params_.chunk_size; }
    int64_t chunk_overlap() const { return params_.chunk_overlap; }
    const std::vector<std::string> &separators() const { return separators_; }

  private:
    struct Piece {
        std::string_view text;
        size_t length;
    };
    class Merger;
    size_t length(std::string_view s) const;
    bool separator_found(size_t index, std::string_view text) const;
    template <class Take>
    void split_with_separator(size_t index, std::string_view text, Take &&take) const;
    void split_recursive(std::string_view text, size_t first_separator, std::vector<std::string> &out) const;
    std::optional<std::string> join_docs(std::span<const Piece> docs, std::string_view separator) const;

    RecursiveSplitterParams params_;
    std::vector<std::string> separators_;
    std::vector<std::optional<common::regex::Regex>> compiled_;  // per separator; empty for "" and literals
};

}  // namespace docmill::chunking
