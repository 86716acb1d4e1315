// Text normalisers of the model tokenizers (the "normalizer" of tokenizer.json):
// BERT clean-up, SentencePiece character maps, Unicode forms, replacements.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill::models::tok {

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    virtual std::string apply(std::string text) const = 0;
    // True when a gap is kept: for any x ending with a gap letter (see
    // is_gap_letter; not after a grapheme-joining Prepend character) and any
    // y whose first character does not join the blank into one grapheme
    // (joins_previous), apply(x + blank + y) is apply(x) followed by a space
    // (or by nothing, once white space alone is left), and apply(x) ends with
    // a gap letter. What the start of a long
    // text normalises to is then known from the text before such a gap alone.
    virtual bool keeps_gap(char blank) const { return false; }
    // True when a seam is kept: for x ending with two characters c of a seam
    // class (tok::seam_class) and y beginning with two, each kept and none
    // joined to its neighbour outside (no Prepend character or conjoining
    // jamo before x's two, none joining the previous or conjoining after
    // y's two), apply(x + y) is apply(x) + apply(y), and c becomes itself
    // (a capital ASCII letter: its small letter).
    virtual bool keeps_seam(char32_t c) const { return false; }
    // Weaker, enough for the last step: apply(x + y) is apply(x) + apply(y),
    // and c becomes characters of its class (letters, ASCII digits, itself).
    virtual bool splits_seam(char32_t c) const { return keeps_seam(c); }
    // True when characters are mapped grapheme by grapheme: the neighbours of
    // a seam then matter, and only the text as given says what they join.
    virtual bool by_graphemes() const { return false; }
};

// Builds the normaliser a tokenizer.json "normalizer" entry describes; null
// JSON gives nullptr. Throws common::ValueError for a kind this runtime lacks.
std::unique_ptr<Normalizer> make_normalizer(const common::Value &spec);

// The normaliser of BERT's WordPiece tokenizers.
std::unique_ptr<Normalizer> make_bert_normalizer(bool clean_text, bool handle_chinese_chars, int strip_accents,
                                                 bool lowercase);  // strip_accents: -1 follows lowercase

}  // namespace docmill::models::tok
