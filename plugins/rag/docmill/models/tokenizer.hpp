// A model folder's tokenizer: special tokens cut out first, then normaliser,
// pre-tokeniser and subword model, then the special tokens the model expects
// around a sequence. Read from tokenizer.json (with tokenizer_config.json), or
// built from a BERT vocab.txt when a folder has no tokenizer.json.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/rag/docmill/models/tok_models.hpp"
#include "plugins/rag/docmill/models/tok_normalizers.hpp"
#include "plugins/rag/docmill/models/tok_pretokenizers.hpp"

namespace docmill::models {

class Tokenizer {
  public:
    struct AddedToken {
        std::string content;
        int32_t id = 0;
        bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
    };

    // Throws common::NotFoundError when the folder holds no tokenizer files and
    // common::ValueError when they are malformed or of a kind this runtime lacks.
    static std::shared_ptr<const Tokenizer> load(const std::string &folder);

    // A change applied to the text before encoding (a lower-casing): it must
    // keep ASCII letters, digits and blanks as such, and change the text on
    // either side of a blank between two of them, or of a seam (see
    // tok::seam_class), independently.
    using Prepare = std::string (*)(std::string_view);

    // Token ids with the sequence's special tokens; the text part is cut so the
    // whole fits `max_length` (0: no limit). Of a text far longer than the
    // limit, only a start that gives the same first ids is encoded.
    std::vector<int32_t> encode(std::string_view text, size_t max_length = 0, Prepare prepare = nullptr) const;
    std::string id_to_token(int32_t id) const;
    size_t vocab_size() const;  // highest id + 1 over the model and the added tokens
    // Largest input the tokenizer's configuration declares, if any.
    std::optional<size_t> model_max_length() const { return model_max_length_; }
    size_t special_tokens_count() const { return prefix_ids_.size() + suffix_ids_.size(); }

  private:
    // Where a long text may be cut: its start up to `at` encodes to the first
    // ids of the whole. A seam is checked on the text up to `end`.
    struct Cut {
        size_t at = std::string_view::npos;
        size_t check = 0, end = 0;  // a seam or the text's end: what the model and the added tokens read
        bool inside_word = false;   // the pre-tokenizer's word runs on past `at`
        std::string after;          // then: the text from `at` to `check`, normalised
    };
    Cut cut_after(std::string_view text, size_t from, Prepare prepare) const;
    bool gap_at(std::string_view text, size_t at) const;
    bool seam_at(std::string_view text, size_t at, tok::SeamClass &before, tok::SeamClass &after) const;
    size_t seam_from(std::string_view text, size_t from) const;
    bool added_near(std::string_view text, size_t at, size_t end) const;
    bool start_keeps_cut(std::string_view text, size_t at, const std::string &after, Prepare prepare) const;
    std::string normalized(std::string text) const { return normalizer_ ? normalizer_->apply(std::move(text)) : text; }
    void split_added(const std::string &text, const std::vector<const AddedToken *> &tokens, bool at_start,
                     std::vector<int32_t> &ids, bool normalize_rest, std::string *last_word = nullptr) const;
    void encode_plain(const std::string &text, bool at_start, std::vector<int32_t> &ids, bool normalize,
                      std::string *last_word) const;

    friend struct TokenizerBuilder;
    std::unique_ptr<tok::Normalizer> normalizer_;
    std::unique_ptr<tok::PreTokenizer> pre_tokenizer_;
    std::unique_ptr<tok::SubwordModel> model_;
    std::vector<AddedToken> added_;
    std::vector<const AddedToken *> raw_tokens_;         // matched in the text as given
    std::vector<const AddedToken *> normalized_tokens_;  // matched after normalisation
    std::vector<std::string> normalized_contents_;       // contents of normalized_tokens_, normalised
    std::vector<int32_t> prefix_ids_, suffix_ids_;
    std::optional<size_t> model_max_length_;
    // ASCII blanks at which, after a gap letter (tok::is_gap_letter), the
    // text's start encodes to the first ids of the whole: every step keeps the
    // gap and the pre-tokenizer ends a word there. Empty when a step cannot tell.
    std::string gap_blanks_;
    // Seams a long text may be cut at: the characters of each seam class the
    // normaliser keeps (with their small letters), and what the pre-tokenizer
    // and model make of a seam by the classes either side (NONE where the
    // model cannot check a cut inside a word).
    std::array<bool, 128> seam_ascii_{};
    bool seam_hangul_ = false;
    std::array<std::array<tok::PreTokenizer::Seam, 4>, 4> seams_{};
    size_t added_longest_ = 0;  // bytes of the longest added token matched in the text as given
};

}  // namespace docmill::models
