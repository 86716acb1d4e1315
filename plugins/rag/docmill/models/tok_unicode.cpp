/*
 * Answers questions about single characters from ICU's property tables and fixed code point
 * ranges, and normalises, lower-cases and splits UTF-8 text into graphemes. The predicates take a
 * code point already decoded and keep no state. The text functions pass through UTF-16 or a UText
 * inside, but hand back UTF-8 or byte counts. Normalising and splitting throw RuntimeError when
 * ICU fails, while lower-casing keeps the character it could not map. The ASCII seam table and the
 * break iterator prototype are built on first use and then shared.
 */
#include "plugins/rag/docmill/models/tok_unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <array>
#include <memory>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::models::tok {

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_punctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

// Wider than is_punctuation on ASCII: symbols such as $, + and < are in general category S, not P,
// yet count here.
bool is_ascii_punctuation(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Unassigned is judged by the linked ICU's tables, so a character newer than they are counts as
// other.
bool is_other(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_prepend(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND;
}

// LF is accepted whatever stands before it, as only the one character is seen here; callers then
// refuse some places that would have been fine.
bool joins_previous(char32_t c) {
    const int gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return c == '\n' || gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK;
}

bool is_gap_letter(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0x1100 && c <= 0x11FF);
}

SeamClass seam_class(char32_t c) {
    // Entries start as NONE and only the branches below raise them. For example '-' becomes MARK,
    // while '_' and the case-ignorable '.' stay NONE.
    static const std::array<SeamClass, 128> ascii = [] {
        std::array<SeamClass, 128> t{};
        for (char32_t a = 0; a < 128; ++a) {
            if ((a >= '0' && a <= '9'))
                t[a] = SeamClass::DIGIT;
            else if ((a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z'))
                t[a] = SeamClass::LETTER;
            else if (is_ascii_punctuation(a) && a != '_' &&
                     !u_hasBinaryProperty(static_cast<UChar32>(a), UCHAR_CASE_IGNORABLE))
                t[a] = SeamClass::MARK;
        }
        return t;
    }();
    if (c < 128) return ascii[c];
    return c >= 0xAC00 && c <= 0xD7A3 ? SeamClass::LETTER : SeamClass::NONE;
}

bool is_conjoining_jamo(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF);
}

std::string normalize(std::string_view text, NormalForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *n = nullptr;
    switch (form) {
        case NormalForm::NFC:
            n = icu::Normalizer2::getNFCInstance(status);
            break;
        case NormalForm::NFD:
            n = icu::Normalizer2::getNFDInstance(status);
            break;
        case NormalForm::NFKC:
            n = icu::Normalizer2::getNFKCInstance(status);
            break;
        case NormalForm::NFKD:
            n = icu::Normalizer2::getNFKDInstance(status);
            break;
    }
    if (U_FAILURE(status) || !n) throw common::RuntimeError("Unicode normaliser unavailable");
    icu::UnicodeString src =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (n->isNormalized(src, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls return at once when handed a failed status, so a failure of the check above must
    // be cleared before normalising.
    status = U_ZERO_ERROR;
    icu::UnicodeString dst = n->normalize(src, status);
    if (U_FAILURE(status)) throw common::RuntimeError("Unicode normalisation failed");
    std::string out;
    dst.toUTF8String(out);
    return out;
}

// ASCII takes a short path ('A' is 65, plus 32 gives 'a', 97); anything else is decoded and mapped
// through ICU.
std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++pos;
            continue;
        }
        size_t start = pos;
        char32_t c = common::text::next_cp(text, pos);
        // Alone, a character meets no context rule (a lone capital sigma is σ).
        UChar buf[4];
        int32_t len = 0;
        // Writes one or two UTF-16 units and advances len: U+10400 becomes a surrogate pair, so
        // len is 2.
        U16_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
        UChar dst[16];
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = u_strToLower(dst, 16, buf, len, "", &status);
        if (U_FAILURE(status)) {
            // next_cp has already moved pos past the character, so its original bytes are copied
            // and the loop still advances.
            out.append(text.substr(start, pos - start));
            continue;
        }
        // A full mapping may yield several code points, so the units are decoded until n is
        // reached.
        for (int32_t i = 0; i < n;) {
            UChar32 cp;
            U16_NEXT(dst, i, n, cp);
            common::text::append_utf8(out, static_cast<char32_t>(cp));
        }
    }
    return out;
}

// Offsets into a UTF-8 UText are bytes, so differences of boundaries are byte lengths. For "e",
// U+0301, "a" the boundaries are 0, 3 and 4, giving 3 and 1.
void grapheme_lengths(std::string_view text, std::basic_string<size_t> &out) {
    out.clear();
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText *ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // A character break iterator per call: ICU iterators are not thread-safe,
    // and cloning the shared prototype is cheap next to tokenising.
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
        // A failure is remembered as a null prototype, so every later call with non-empty text
        // throws too.
        if (U_FAILURE(st)) bi.reset();
        return bi;
    }();
    if (U_FAILURE(status) || !prototype) {
        // A UText is a plain C handle with no destructor, so it is closed by hand before throwing.
        if (ut) utext_close(ut);
        throw common::RuntimeError("grapheme segmentation unavailable");
    }
    std::unique_ptr<icu::BreakIterator> bi(prototype->clone());
    bi->setText(ut, status);
    int32_t prev = bi->first();
    for (int32_t b = bi->next(); b != icu::BreakIterator::DONE; b = bi->next()) {
        out.push_back(static_cast<size_t>(b - prev));
        prev = b;
    }
    utext_close(ut);
}

}  // namespace docmill::models::tok
