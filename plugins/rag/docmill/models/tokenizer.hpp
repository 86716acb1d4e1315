// A model folder's tokenizer: special tokens cut out first, then normaliser,
// pre-tokeniser and subword model, then the special tokens the model expects
// around a sequence. Read from tokenizer.json (with tokenizer_config.json), or
// built from a BERT vocab.txt when a folder has no tokenizer.json.
#pragma once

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
    // either side of a blank between two of them independently.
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
    std::vector<int32_t> encode_body(std::string_view text, Prepare prepare) const;
    size_t gap_after(std::string_view text, size_t from) const;
    void split_added(const std::string &text, const std::vector<const AddedToken *> &tokens, bool at_start,
                     std::vector<int32_t> &ids, bool normalize_rest) const;
    void encode_plain(const std::string &text, bool at_start, std::vector<int32_t> &ids, bool normalize) const;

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
};

}  // namespace docmill::models
