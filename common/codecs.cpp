/*
 * Converts bytes in a handful of encodings to UTF-8, tells whether UTF-8 text could be encoded in
 * one of them, and guesses the encoding of unlabelled bytes. Encoding names pass through one alias
 * table to a Codec value, which selects the routine. Decoding runs over a Sink that carries input,
 * output and error mode, so the decoders share one treatment of bad bytes. The encoding check
 * produces no bytes: it looks characters up in membership sets derived from the decoding tables.
 * Detection maps the detector's answer through the same alias table.
 */
#include "common/codecs.hpp"

#include <uchardet/uchardet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.hpp"

namespace common::codecs {

namespace {

#include "common/codecs_tables.inc"

constexpr unsigned CP949_LEAD_FIRST = 0x81, CP949_LEAD_LAST = 0xFE;
constexpr unsigned CP949_TRAIL_FIRST = 0x41, CP949_TRAIL_LAST = 0xFE;
// A lead byte owns a row of 190 trail slots (0xFE - 0x41 + 1); cp949_pair() uses this as its
// stride into the table.
constexpr unsigned CP949_WIDTH = CP949_TRAIL_LAST - CP949_TRAIL_FIRST + 1;
constexpr unsigned char JAMO_LEAD = 0xA4, JAMO_FILLER = 0xD4;
constexpr const char *REPLACEMENT = "\xEF\xBF\xBD";

enum class Codec { UTF8, UTF8_SIG, ASCII, LATIN1, CP1252, CP949, EUC_KR };

std::optional<Codec> codec_of(std::string_view name) {
    // Aliases are resolved first, so the list below needs just the canonical spellings. It must
    // match the right-hand column in canonical_name(): a canonical name absent here would be
    // reported as an unknown encoding.
    auto canon = canonical_name(name);
    if (!canon) return std::nullopt;
    static const std::pair<const char *, Codec> names[] = {
        {"utf-8", Codec::UTF8},    {"utf-8-sig", Codec::UTF8_SIG}, {"ascii", Codec::ASCII},  {"latin-1", Codec::LATIN1},
        {"cp1252", Codec::CP1252}, {"cp949", Codec::CP949},        {"euc-kr", Codec::EUC_KR}};
    for (const auto &[n, c] : names)
        if (*canon == n) return c;
    return std::nullopt;
}

// The codec name Python's error messages carry.
const char *message_name(Codec c) {
    switch (c) {
        case Codec::UTF8:
        case Codec::UTF8_SIG:
            return "utf-8";
        case Codec::ASCII:
            return "ascii";
        case Codec::LATIN1:
            return "latin-1";
        case Codec::CP1252:
            return "charmap";
        case Codec::CP949:
            return "cp949";
        case Codec::EUC_KR:
            return "euc_kr";
    }
    return "";
}

[[noreturn]] void throw_decode(Codec c, std::string_view bytes, size_t start, size_t end, const char *reason) {
    char buf[160];
    // The range is half-open but the message shows its last position inclusively: [3, 5) prints as
    // "3-4", while [3, 4) takes the single-byte form, which also shows the byte's value. The range
    // must hold at least one byte.
    if (end - start == 1)
        std::snprintf(buf, sizeof buf, "'%s' codec can't decode byte 0x%02x in position %zu: %s", message_name(c),
                      static_cast<unsigned char>(bytes[start]), start, reason);
    else
        std::snprintf(buf, sizeof buf, "'%s' codec can't decode bytes in position %zu-%zu: %s", message_name(c), start,
                      end - 1, reason);
    throw DecodeFailure(buf, message_name(c), std::string(bytes), start, end, reason);
}

// Collects output and handles one invalid sequence [start, end) per the error mode.
struct Sink {
    Codec codec;
    std::string_view in;
    Errors errors;
    std::string out;

    // Writes the substitute and leaves the position alone: the decoder that calls this must have
    // written all earlier output first and must step over the bytes itself afterwards. In strict
    // mode it does not return.
    void invalid(size_t start, size_t end, const char *reason) {
        if (errors == Errors::STRICT) throw_decode(codec, in, start, end, reason);
        if (errors == Errors::REPLACE) {
            out += REPLACEMENT;
            return;
        }
        static constexpr char HEX[] = "0123456789abcdef";
        // The two halves of a byte index the digit string, so 0xE9 becomes the four characters
        // \xe9.
        for (size_t k = start; k < end; ++k) {
            const auto b = static_cast<unsigned char>(in[k]);
            out += {'\\', 'x', HEX[b >> 4], HEX[b & 15]};
        }
    }
    void cp(char32_t c) { text::append_utf8(out, c); }
};

// Copies through memcpy because the address need not be aligned. Eight readable bytes are
// required, which callers test first. Byte order does not matter to them, since their mask tests
// the top bit of all eight bytes at once.
uint64_t load8(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Python's UTF-8 decoder: the error range of a bad sequence is its maximal valid
// prefix (at least the start byte), so "replace" gives one U+FFFD per such part.
void decode_utf8(Sink &s, size_t i) {
    const std::string_view in = s.in;
    const size_t n = in.size();
    // Valid input is copied in whole runs. Before an error is handled the run up to it is flushed,
    // and `run` then moves past the bad bytes, so text and substitutes stay in input order and
    // nothing is copied twice.
    size_t run = i;  // start of the pending run of valid bytes
    auto flush = [&](size_t upto) { s.out.append(in.data() + run, upto - run); };
    while (i < n) {
        while (i + 8 <= n && (load8(in.data() + i) & 0x8080808080808080ULL) == 0) i += 8;
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could start only overlong forms, and
        // anything above 0xF4 lies beyond U+10FFFF.
        if (c < 0xC2 || c > 0xF4) {
            flush(i);
            s.invalid(i, i + 1, "invalid start byte");
            run = ++i;
            continue;
        }
        size_t need = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // Four lead bytes narrow the range of the second byte: E0 and F0 to exclude overlong
        // forms, ED to exclude surrogates, F4 to stay within U+10FFFF. For ED A0 80, which would
        // be U+D800, A0 exceeds 9F, so the error covers ED alone and the next two bytes fail as
        // start bytes.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
        else if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
        size_t j = i + 1;
        bool bad = false;
        for (size_t k = 0; k < need; ++k, ++j) {
            // A sequence cut off by the end of input is one error over all its bytes: a final E2
            // 82 gives a single U+FFFD in replace mode. Setting both `run` and `i` to n ends the
            // outer loop and leaves the last flush nothing to add.
            if (j >= n) {
                flush(i);
                s.invalid(i, n, "unexpected end of data");
                run = i = n;
                bad = true;
                break;
            }
            unsigned char b = static_cast<unsigned char>(in[j]);
            bool ok = k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) {
                flush(i);
                s.invalid(i, j, "invalid continuation byte");
                // Decoding resumes at the byte that did not fit, as it may begin a character
                // itself: E2 41 gives one error for E2 and then the letter A.
                run = i = j;
                bad = true;
                break;
            }
        }
        if (!bad) i = j;
    }
    flush(n);
}

// Whether `in` is UTF-8 as the strict decoder accepts it (no surrogates, no overlongs).
bool valid_utf8(std::string_view in) {
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        while (i + 8 <= n && (load8(in.data() + i) & 0x8080808080808080ULL) == 0) i += 8;
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0xC2 || c > 0xF4) return false;
        size_t need = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // i + need is the index of the sequence's last byte, so reaching n means that byte is
        // absent.
        if (i + need >= n) return false;  // truncated at the end
        unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        unsigned char b = static_cast<unsigned char>(in[i + 1]);
        if (b < lo || b > hi) return false;
        // Just the second byte has a lead-dependent range; later ones need only the continuation
        // pattern 10xxxxxx.
        for (size_t k = 2; k <= need; ++k)
            if ((static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80) return false;
        i += need + 1;
    }
    return true;
}

// ASCII bytes are the same in the three codecs handled here, so the codec matters from 0x80
// upward. The default branch is cp1252, the one remaining codec that decode() sends here.
void decode_single_byte(Sink &s) {
    s.out.reserve(s.in.size() + s.in.size() / 4);
    for (size_t i = 0; i < s.in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s.in[i]);
        if (c < 0x80) {
            s.out += static_cast<char>(c);
            continue;
        }
        switch (s.codec) {
            case Codec::LATIN1:
                // Latin-1 byte values equal their code points, so no table is needed; 0xE9 is
                // U+00E9 and takes two bytes in the output.
                s.cp(c);
                break;
            case Codec::ASCII:
                s.invalid(i, i + 1, "ordinal not in range(128)");
                break;
            default:
                // A zero entry marks a byte that cp1252 leaves undefined.
                if (char32_t u = CP1252_HIGH[c - 0x80])
                    s.cp(u);
                else
                    s.invalid(i, i + 1, "character maps to <undefined>");
        }
    }
}

// Returns 0 both for bytes outside the table's bounds and for an empty slot, so callers have one
// test for an unusable pair. The bounds test must come first because it keeps the index inside the
// table.
char32_t cp949_pair(unsigned char lead, unsigned char trail) {
    if (lead < CP949_LEAD_FIRST || lead > CP949_LEAD_LAST || trail < CP949_TRAIL_FIRST || trail > CP949_TRAIL_LAST)
        return 0;
    return CP949_TABLE[(lead - CP949_LEAD_FIRST) * CP949_WIDTH + (trail - CP949_TRAIL_FIRST)];
}

// EUC-KR uses the part of the cp949 table where both bytes are 0xA1 or above. decode_korean() and
// reverse_tables() both ask here, which keeps decoding and the encoding check in agreement.
bool in_ksx1001_square(unsigned char lead, unsigned char trail) {
    return lead >= 0xA1 && lead <= 0xFE && trail >= 0xA1 && trail <= 0xFE;
}

// KS X 1001 annex 3: A4 D4, then initial, medial and final jamo each as A4 xx,
// spells a syllable the two-byte table lacks. 0 when the sequence is not one.
char32_t euc_kr_makeup(const unsigned char *d) {
    // Reads d[0] to d[7], so the caller must have made sure of eight bytes; it has also matched
    // the first two already.
    if (d[2] != JAMO_LEAD || d[4] != JAMO_LEAD || d[6] != JAMO_LEAD) return 0;
    int cho = d[3] >= 0xA1 && d[3] <= 0xBE ? MAKEUP_CHOSEONG[d[3] - 0xA1] : -1;
    // The 21 medial vowels sit side by side from BF to D3, so subtraction gives the index.
    // Initials and finals share the range A1 to BE and need tables to tell which jamo can serve in
    // which place.
    int jung = d[5] >= 0xBF && d[5] <= 0xD3 ? d[5] - 0xBF : -1;
    // The filler in the last place means that the syllable has no final consonant.
    int jong = d[7] == JAMO_FILLER ? 0 : d[7] >= 0xA1 && d[7] <= 0xBE ? MAKEUP_JONGSEONG[d[7] - 0xA1] : -1;
    if (cho < 0 || jung < 0 || jong < 0) return 0;
    // Syllables are laid out by initial, then vowel, then final, with 28 finals per vowel and 21 *
    // 28 = 588 syllables per initial. Indexes 2, 0 and 1 give 0xAC00 + 1176 + 0 + 1 = 0xB099.
    return 0xAC00 + cho * 588 + jung * 28 + jong;
}

// The multibyte decoders of Python's CJK codecs: an unusable pair is an error of
// its first byte only; too few bytes left is one error over the rest of the input.
void decode_korean(Sink &s) {
    const auto *d = reinterpret_cast<const unsigned char *>(s.in.data());
    const size_t n = s.in.size();
    const bool euc = s.codec == Codec::EUC_KR;
    s.out.reserve(n + n / 2);
    size_t i = 0;
    while (i < n) {
        unsigned char c = d[i];
        if (c < 0x80) {
            s.out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (n - i < 2) {
            s.invalid(i, n, "incomplete multibyte sequence");
            return;
        }
        // This test has to precede the pair lookup, since A4 D4 opens an eight-byte spelling in
        // EUC-KR. With fewer than eight bytes left the whole remainder is reported as incomplete,
        // even if it contains ASCII.
        if (euc && c == JAMO_LEAD && d[i + 1] == JAMO_FILLER) {
            if (n - i < 8) {
                s.invalid(i, n, "incomplete multibyte sequence");
                return;
            }
            if (char32_t u = euc_kr_makeup(d + i)) {
                s.cp(u);
                i += 8;
            } else {
                s.invalid(i, i + 1, "illegal multibyte sequence");
                ++i;
            }
            continue;
        }
        // cp949 may use the whole table, whereas euc-kr is held to its square; a pair outside it
        // counts as unmapped even when cp949 knows it.
        char32_t u = (!euc || in_ksx1001_square(c, d[i + 1])) ? cp949_pair(c, d[i + 1]) : 0;
        if (u) {
            s.cp(u);
            i += 2;
        } else {
            s.invalid(i, i + 1, "illegal multibyte sequence");
            // Stepping one byte keeps a trail byte that is text by itself: in 81 20 the second
            // byte is below 0x41, so 81 is the error and the space is decoded normally.
            ++i;
        }
    }
}

// ---- encoding ---------------------------------------------------------

struct ReverseTables {
    // One flag per code point below 0x10000, saying whether the encoding has the character but not
    // which bytes it takes. encodable() tests that limit before it indexes.
    std::vector<bool> cp949 = std::vector<bool>(0x10000);
    std::vector<bool> euc_kr = std::vector<bool>(0x10000);
    std::vector<bool> cp1252 = std::vector<bool>(0x10000);
};

// The sets are built on the first call, once even if several threads arrive together, and are only
// read afterwards. Building them from the decoding tables saves keeping a second set of data in
// step.
const ReverseTables &reverse_tables() {
    static const ReverseTables tables = [] {
        ReverseTables t;
        for (unsigned lead = CP949_LEAD_FIRST; lead <= CP949_LEAD_LAST; ++lead)
            for (unsigned trail = CP949_TRAIL_FIRST; trail <= CP949_TRAIL_LAST; ++trail)
                if (char32_t u = cp949_pair(lead, trail)) {
                    t.cp949[u] = true;
                    if (in_ksx1001_square(lead, trail)) t.euc_kr[u] = true;
                }
        // Every modern syllable has a make-up spelling in euc_kr.
        for (char32_t u = 0xAC00; u <= 0xD7A3; ++u) t.euc_kr[u] = true;
        for (unsigned b = 0; b < 0x80; ++b)
            if (char32_t u = CP1252_HIGH[b]) t.cp1252[u] = true;
        return t;
    }();
    return tables;
}

// Must accept the same characters as Python's encoder for each codec, because encode_error() takes
// its answer as final.
bool encodable(Codec c, char32_t u) {
    if (u < 0x80) return true;
    switch (c) {
        case Codec::UTF8:
        case Codec::UTF8_SIG:
            // UTF-8 takes every code point except the surrogates D800 to DFFF.
            return u < 0xD800 || u > 0xDFFF;
        case Codec::ASCII:
            return false;
        case Codec::LATIN1:
            return u < 0x100;
        case Codec::CP1252:
            return u < 0x10000 && reverse_tables().cp1252[u];
        case Codec::CP949:
            return u < 0x10000 && reverse_tables().cp949[u];
        case Codec::EUC_KR:
            return u < 0x10000 && reverse_tables().euc_kr[u];
    }
    return false;
}

const char *encode_reason(Codec c) {
    switch (c) {
        case Codec::UTF8:
        case Codec::UTF8_SIG:
            return "surrogates not allowed";
        case Codec::ASCII:
            return "ordinal not in range(128)";
        case Codec::LATIN1:
            return "ordinal not in range(256)";
        case Codec::CP1252:
            return "character maps to <undefined>";
        default:
            return "illegal multibyte sequence";
    }
}

std::string char_repr(char32_t u) {
    char buf[16];
    if (u < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(u));
    else if (u < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(u));
    return buf;
}

// Brings a name to the spelling the alias table uses: "EUC_KR" becomes "euc-kr". Case is folded
// for A to Z by hand, so the process locale has no influence.
std::string lowered_name(std::string_view name) {
    std::string n;
    for (char ch : text::strip(name)) {
        if (ch == '_' || ch == ' ') ch = '-';
        n += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    return n;
}

}  // namespace

std::optional<std::string> canonical_name(std::string_view name) {
    // Aliases are compared after lowered_name(), so an entry must be in lower case with hyphens;
    // one written with an underscore or a capital could not match.
    static const std::pair<const char *, const char *> aliases[] = {{"utf-8", "utf-8"},
                                                                    {"utf8", "utf-8"},
                                                                    {"u8", "utf-8"},
                                                                    {"utf", "utf-8"},
                                                                    {"utf-8-sig", "utf-8-sig"},
                                                                    {"utf8-sig", "utf-8-sig"},
                                                                    {"ascii", "ascii"},
                                                                    {"us-ascii", "ascii"},
                                                                    {"646", "ascii"},
                                                                    {"latin-1", "latin-1"},
                                                                    {"latin1", "latin-1"},
                                                                    {"latin", "latin-1"},
                                                                    {"l1", "latin-1"},
                                                                    {"iso-8859-1", "latin-1"},
                                                                    {"iso8859-1", "latin-1"},
                                                                    {"8859", "latin-1"},
                                                                    {"cp819", "latin-1"},
                                                                    {"cp1252", "cp1252"},
                                                                    {"windows-1252", "cp1252"},
                                                                    {"cp949", "cp949"},
                                                                    {"949", "cp949"},
                                                                    {"ms949", "cp949"},
                                                                    {"uhc", "cp949"},
                                                                    {"euc-kr", "euc-kr"},
                                                                    {"euckr", "euc-kr"},
                                                                    {"korean", "euc-kr"},
                                                                    {"ksc5601", "euc-kr"},
                                                                    {"ks-c-5601", "euc-kr"},
                                                                    {"ks-c-5601-1987", "euc-kr"},
                                                                    {"ksx1001", "euc-kr"},
                                                                    {"ks-x-1001", "euc-kr"}};
    const std::string n = lowered_name(name);
    for (const auto &[alias, canon] : aliases)
        if (n == alias) return std::string(canon);
    return std::nullopt;
}

std::string decode(std::string_view bytes, std::string_view encoding, Errors errors) {
    auto codec = codec_of(encoding);
    if (!codec) throw ValueError("unknown encoding: " + std::string(encoding));
    // The sink views the caller's bytes without copying them, so they must stay alive until this
    // function returns.
    Sink s{*codec, bytes, errors, {}};
    switch (*codec) {
        case Codec::UTF8:
            s.out.reserve(bytes.size());
            decode_utf8(s, 0);
            break;
        case Codec::UTF8_SIG:
            // Only a leading mark goes (a second one is text); as in Python, error
            // positions count from after it.
            if (bytes.substr(0, 3) == "\xEF\xBB\xBF") s.in = bytes.substr(3);
            s.out.reserve(s.in.size());
            decode_utf8(s, 0);
            break;
        case Codec::ASCII:
        case Codec::LATIN1:
        case Codec::CP1252:
            decode_single_byte(s);
            break;
        case Codec::CP949:
        case Codec::EUC_KR:
            decode_korean(s);
            break;
    }
    // `out` is a member of a local object, which a plain return would copy; the explicit move
    // avoids that.
    return std::move(s.out);
}

std::optional<std::string> encode_error(std::string_view utf8, std::string_view encoding) {
    auto codec = codec_of(encoding);
    if (!codec) throw ValueError("unknown encoding: " + std::string(encoding));
    // Text that came out of a strict decoder is valid UTF-8 and so has no
    // surrogates: the UTF-8 encoders accept all of it.
    if ((*codec == Codec::UTF8 || *codec == Codec::UTF8_SIG) && valid_utf8(utf8)) return std::nullopt;
    // `pos` counts bytes and `index` counts characters. Python reports character positions, so the
    // message uses `index`.
    size_t pos = 0, index = 0;
    while (pos < utf8.size()) {
        // ASCII encodes in every codec here; skip it eight bytes at a time.
        while (pos + 8 <= utf8.size() && (load8(utf8.data() + pos) & 0x8080808080808080ULL) == 0) {
            pos += 8;
            // Eight ASCII bytes are also eight characters, so both counters advance equally.
            index += 8;
        }
        if (pos >= utf8.size()) break;
        // next_cp() moves `pos` past the character it returns, so the scan for a longer run below
        // starts at the following one.
        char32_t u = text::next_cp(utf8, pos);
        if (!encodable(*codec, u)) {
            // Single-byte encoders report a run of unencodable characters at once.
            size_t end = index + 1;
            if (*codec == Codec::ASCII || *codec == Codec::LATIN1 || *codec == Codec::CP1252) {
                size_t p = pos;
                while (p < utf8.size()) {
                    size_t q = p;
                    if (encodable(*codec, text::next_cp(utf8, q))) break;
                    p = q;
                    ++end;
                }
            }
            char buf[200];
            if (end - index == 1)
                std::snprintf(buf, sizeof buf, "'%s' codec can't encode character '%s' in position %zu: %s",
                              message_name(*codec), char_repr(u).c_str(), index, encode_reason(*codec));
            else
                std::snprintf(buf, sizeof buf, "'%s' codec can't encode characters in position %zu-%zu: %s",
                              message_name(*codec), index, end - 1, encode_reason(*codec));
            return std::string(buf);
        }
        ++index;
    }
    return std::nullopt;
}

std::optional<std::string> detect(std::string_view bytes) {
    // The detector is a C handle; the deleter frees it on every way out of the function.
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> ud(uchardet_new(), uchardet_delete);
    if (!ud) return std::nullopt;
    if (uchardet_handle_data(ud.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
    // Signals the end of the input, which lets the detector settle on a result before it is asked
    // for one.
    uchardet_data_end(ud.get());
    const char *found = uchardet_get_charset(ud.get());
    // The detector gives an empty name when it has no answer.
    if (!found || !*found) return std::nullopt;
    auto canon = canonical_name(found);
    // cp949 decodes every EUC-KR text identically and also the extended syllables
    // that Korean Windows files carry, which the detector reports as EUC-KR.
    if (canon == "euc-kr") return std::string("cp949");
    return canon;
}

}  // namespace common::codecs
