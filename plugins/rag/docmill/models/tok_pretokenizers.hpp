// Pre-tokenisers of the model tokenizers (the "pre_tokenizer" of tokenizer.json):
// cut normalised text into the words the subword model then encodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/models/tok_unicode.hpp"

namespace docmill::models::tok {

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    // Appends the words of `text` to `out`. `at_start`: the text begins the
    // input (no special token before it).
    virtual void split(const std::string &text, bool at_start, std::vector<std::string> &out) const = 0;
    // True when a space after a gap letter (is_gap_letter) always ends a
    // word: for x ending with one and any y, the words of x + " " + y begin
    // with the words of x.
    virtual bool splits_at_space() const { return false; }
    // What a seam (see Normalizer::keeps_seam) between a character of class
    // `before` and one of class `after`, as normalisation leaves them, does
    // to the words of x + z against those of x (x ending at the seam).
    enum class Seam {
        NONE,         // nothing is known
        INSIDE_WORD,  // the words of x are those of x + z, its last cut at the seam (or
                      // whole), and what that word holds past the seam begins z, byte for byte
        WORD_END,     // the words of x + z begin with the words of x
    };
    virtual Seam seam(SeamClass before, SeamClass after) const { return Seam::NONE; }
};

// nullptr for null JSON; throws common::ValueError for a kind this runtime lacks.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const common::Value &spec);
std::unique_ptr<PreTokenizer> make_bert_pre_tokenizer();

// The byte-level alphabet: every byte as a printable character (GPT-2's table).
const std::string &byte_level_char(unsigned char byte);

}  // namespace docmill::models::tok
