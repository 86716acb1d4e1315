// Unicode facts the tokenizers rely on, with the meaning the model tokenizers
// give them (Rust's char predicates over the Unicode tables, as ICU has them).
#pragma once

#include <string>
#include <string_view>

namespace docmill::models::tok {

bool is_whitespace(char32_t c);   // White_Space property
bool is_punctuation(char32_t c);  // general category P*
bool is_ascii_punctuation(char32_t c);
bool is_other(char32_t c);            // categories Cc, Cf, Cs, Co, Cn
bool is_nonspacing_mark(char32_t c);  // category Mn
bool is_cjk_ideograph(char32_t c);    // the CJK blocks BERT pads with blanks
bool is_prepend(char32_t c);          // Grapheme_Cluster_Break=Prepend: joins what follows
// Extend, ZWJ and SpacingMark, and LF (after a CR): joins what precedes into one grapheme.
bool joins_previous(char32_t c);

// The letters a gap between words is recognised by (an ASCII letter or digit,
// a Hangul syllable or conjoining jamo): none is white space, none joins a
// blank beside it into one grapheme, and no normal form composes one with a blank.
bool is_gap_letter(char32_t c);

// The characters a text without blanks may be cut between: ASCII letters and
// digits, Hangul syllables, and the ASCII marks other than '_' and the
// case-ignorable ones (' . : ^ `). None is white space, none joins a
// neighbour of them into one grapheme or composes with it, and lower-casing
// tells the form of a sigma on either side of two of them apart.
enum class SeamClass { NONE, LETTER, DIGIT, MARK };
SeamClass seam_class(char32_t c);
// A conjoining jamo (of the Hangul Jamo blocks): joins a Hangul syllable
// beside it into one grapheme, and may compose with it.
bool is_conjoining_jamo(char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view text, NormalForm form);

// Lower-casing one character at a time (full mappings, no context rules).
std::string lowercase(std::string_view text);

// Byte lengths of the extended grapheme clusters of `text`, in order.
void grapheme_lengths(std::string_view text, std::basic_string<size_t> &out);

}  // namespace docmill::models::tok
