// The search tokenizer: lower-cased Korean/English keywords with stop words,
// stop patterns and one trailing particle removed, protected nouns kept whole,
// and optionally the two- and three-word phrases that occur in the text.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace docmill::search {

// The distinct tokens of one text, in the order they were first found. The
// views point into storage the object owns, so they stay valid while it lives
// (moves included).
class Tokens {
  public:
    Tokens();
    Tokens(Tokens &&) noexcept = default;
    Tokens &operator=(Tokens &&) noexcept = default;

    const std::vector<std::string_view> &items() const { return items_; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    std::vector<std::string> strings() const { return {items_.begin(), items_.end()}; }
    // The whole text lower-cased (common::text::lower), before stripping.
    std::string_view lowered() const { return storage_->lowered; }

  private:
    friend Tokens tokenize_views(std::string_view text, bool include_ngrams);
    struct Storage {
        std::string lowered;              // lower-cased text; unigram tokens are views into it
        std::deque<std::string> phrases;  // deque: elements never move
    };
    std::unique_ptr<Storage> storage_;
    std::vector<std::string_view> items_;
};

// `text` is UTF-8. Thread-safe: the tables are immutable after first use.
Tokens tokenize_views(std::string_view text, bool include_ngrams = false);
std::vector<std::string> tokenize(std::string_view text, bool include_ngrams = false);

// The constant tables, for tests and for callers that need the same rules.
const std::vector<std::string_view> &particles();
bool is_protected_noun(std::string_view word);
size_t stop_word_count();
size_t protected_noun_count();
// True when one of the seven stop patterns matches the whole word.
bool matches_stop_pattern(std::string_view word);

}  // namespace docmill::search
