#include "plugins/rag/docmill/models/tok_normalizers.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/tok_precompiled.hpp"
#include "plugins/rag/docmill/models/tok_unicode.hpp"

namespace docmill::models::tok {
namespace {

using common::text::append_utf8;
using common::text::next_cp;

class BertNormalizer : public Normalizer {
  public:
    BertNormalizer(bool clean, bool chinese, int strip, bool lower)
        : clean_(clean), chinese_(chinese), strip_(strip < 0 ? lower : strip != 0), lower_(lower) {}

    std::string apply(std::string text) const override {
        if (clean_ || chinese_) {
            std::string out;
            out.reserve(text.size());
            size_t pos = 0;
            while (pos < text.size()) {
                char32_t c = next_cp(text, pos);
                if (clean_) {
                    if (c == 0 || c == 0xFFFD) continue;
                    bool ws = c == '\t' || c == '\n' || c == '\r' || is_whitespace(c);
                    if (!ws && is_other(c)) continue;
                    if (ws) c = ' ';
                }
                if (chinese_ && is_cjk_ideograph(c)) {
                    out += ' ';
                    append_utf8(out, c);
                    out += ' ';
                } else {
                    append_utf8(out, c);
                }
            }
            text = std::move(out);
        }
        if (strip_) text = strip_accents(text);
        if (lower_) text = lowercase(text);
        return text;
    }

    // Clean-up turns every ASCII blank into a space; the rest works character
    // by character (decomposition never reorders across a space).
    bool keeps_gap(char blank) const override {
        return blank == ' ' || (clean_ && (blank == '\t' || blank == '\n' || blank == '\r'));
    }
    // Seam characters are kept by clean-up and lower-casing; decomposition
    // starts afresh at each of them, taking a Hangul syllable apart.
    bool keeps_seam(char32_t c) const override { return !strip_ || c < 0x80; }
    bool splits_seam(char32_t) const override { return true; }

    static std::string strip_accents(const std::string &text) {
        std::string nfd = normalize(text, NormalForm::NFD);
        std::string out;
        out.reserve(nfd.size());
        size_t pos = 0;
        while (pos < nfd.size()) {
            char32_t c = next_cp(nfd, pos);
            if (!is_nonspacing_mark(c)) append_utf8(out, c);
        }
        return out;
    }

  private:
    bool clean_, chinese_, strip_, lower_;
};

class StripAccents : public Normalizer {
  public:
    std::string apply(std::string text) const override {
        // Removes marks of whatever form the text is in, as the tokenizers do
        // (pipelines put NFD/NFKD before it).
        std::string out;
        out.reserve(text.size());
        size_t pos = 0;
        while (pos < text.size()) {
            char32_t c = next_cp(text, pos);
            if (!is_nonspacing_mark(c)) append_utf8(out, c);
        }
        return out;
    }
    bool keeps_gap(char blank) const override { return blank == ' '; }
    bool keeps_seam(char32_t) const override { return true; }  // no seam character is a mark
};

class UnicodeForm : public Normalizer {
  public:
    explicit UnicodeForm(NormalForm f) : form_(f) {}
    std::string apply(std::string text) const override { return normalize(text, form_); }
    // A space and an ASCII letter or digit are starters that compose with nothing before them.
    bool keeps_gap(char blank) const override { return blank == ' '; }
    // Seam characters start afresh and compose with nothing before them; the
    // decomposing forms take a Hangul syllable apart.
    bool keeps_seam(char32_t c) const override {
        return c < 0x80 || form_ == NormalForm::NFC || form_ == NormalForm::NFKC;
    }
    bool splits_seam(char32_t) const override { return true; }

  private:
    NormalForm form_;
};

class Lowercase : public Normalizer {
  public:
    std::string apply(std::string text) const override { return lowercase(text); }
    bool keeps_gap(char blank) const override { return blank == ' '; }  // character by character
    bool keeps_seam(char32_t) const override { return true; }
};

class Strip : public Normalizer {
  public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    std::string apply(std::string text) const override {
        size_t begin = 0, end = text.size();
        if (left_) {
            size_t pos = 0;
            while (pos < end) {
                size_t at = pos;
                if (!is_whitespace(next_cp(text, pos))) {
                    pos = at;
                    break;
                }
            }
            begin = pos;
        }
        if (right_) {
            while (end > begin) {
                size_t at = end - 1;
                while (at > begin && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
                size_t p = at;
                if (!is_whitespace(next_cp(text, p))) break;
                end = at;
            }
        }
        return text.substr(begin, end - begin);
    }
    bool keeps_gap(char blank) const override { return blank == ' '; }  // only the ends change
    bool keeps_seam(char32_t) const override { return true; }           // no seam character is white space

  private:
    bool left_, right_;
};

class Prepend : public Normalizer {
  public:
    explicit Prepend(std::string p) : prefix_(std::move(p)) {}
    std::string apply(std::string text) const override { return text.empty() ? text : prefix_ + text; }
    bool keeps_gap(char blank) const override { return blank == ' '; }

  private:
    std::string prefix_;
};

class Precompiled : public Normalizer {
  public:
    explicit Precompiled(std::string blob) : map_(std::move(blob)) {
        // Graphemes are mapped one by one, and a gap letter and a blank beside
        // it are graphemes of their own: when the map keeps every gap letter
        // alone, the letters of a gap stay, and the blank becomes what the
        // map makes of it alone.
        bool letters_kept = true;
        for (char32_t c = 0; c < 0xD7A4 && letters_kept; ++c) {
            if (!is_gap_letter(c)) continue;
            std::string ch;
            common::text::append_utf8(ch, c);
            letters_kept = map_.maps_to_itself(ch);
        }
        if (letters_kept)
            for (char b : std::string(BLANKS))
                if (map_.normalize(std::string(1, b)) == " ") gap_blanks_ += b;
    }
    std::string apply(std::string text) const override { return map_.normalize(text); }
    bool keeps_gap(char blank) const override { return gap_blanks_.find(blank) != std::string::npos; }
    bool by_graphemes() const override { return true; }
    // Seam characters are graphemes of their own.
    bool keeps_seam(char32_t c) const override {
        std::string ch;
        common::text::append_utf8(ch, c);
        return map_.maps_to_itself(ch);
    }

  private:
    static constexpr const char *BLANKS = " \t\n\r";
    PrecompiledCharsMap map_;
    std::string gap_blanks_;
};

// Replace with a literal or a regular expression; non-overlapping matches from
// the left, as the tokenizers' Replace does.
class Replace : public Normalizer {
  public:
    Replace(const std::string &pattern, bool is_regex, std::string content) : content_(std::move(content)) {
        if (!is_regex) {
            literal_ = pattern;
            return;
        }
        try {
            re_.emplace(pattern);
        } catch (const common::ValueError &) {
            throw common::ValueError("tokenizer Replace pattern does not compile: " + pattern);
        }
        space_run_min_ = space_run_minimum(pattern);
    }

    bool keeps_gap(char blank) const override {
        if (blank != ' ') return false;
        if (!re_) return !has_gap_letter_or_space(literal_);
        // Runs of spaces are replaced within themselves; the lone space of a
        // gap is either left alone or replaced by a space.
        return space_run_min_ >= 1 && content_ == " ";
    }

    // A match holding no seam character lies on one side of a seam; runs of
    // spaces hold none.
    bool keeps_seam(char32_t c) const override {
        if (re_) return space_run_min_ >= 1;
        std::string ch;
        common::text::append_utf8(ch, c);
        return literal_.find(ch) == std::string::npos;
    }

    std::string apply(std::string text) const override {
        if (!re_) {
            if (literal_.empty()) return text;
            return common::text::replace_all(text, literal_, content_);
        }
        // Text that is not UTF-8 is left as it is, as the matcher refuses it.
        if (!common::text::is_valid_utf8(text)) return text;
        const auto subject = common::regex::Subject::trusted(text);
        std::string out;
        size_t start = 0;
        while (start <= text.size()) {
            auto m = re_->find(subject, start);
            if (!m) break;
            auto [s, e] = *m;
            out.append(text, start, s - start);
            out += content_;
            if (e == s) {  // empty match: keep one character and move on
                if (e >= text.size()) {
                    start = text.size() + 1;
                    break;
                }
                size_t p = e;
                next_cp(text, p);
                out.append(text, e, p - e);
                start = p;
            } else {
                start = e;
            }
        }
        if (start < text.size()) out.append(text, start, std::string::npos);
        return out;
    }

  private:
    static bool has_gap_letter_or_space(const std::string &s) {
        size_t pos = 0;
        while (pos < s.size()) {
            char32_t c = next_cp(s, pos);
            if (c == ' ' || is_gap_letter(c)) return true;
        }
        return false;
    }

    // The least number of spaces a pattern matches when it matches runs of
    // spaces only (" ", " +", " {2,}", " {1,3}?" ...); 0 for any other pattern.
    static size_t space_run_minimum(const std::string &pattern) {
        if (pattern.empty() || pattern[0] != ' ') return 0;
        std::string_view q = std::string_view(pattern).substr(1);
        if (!q.empty() && (q.back() == '?' || q.back() == '+') && q.size() > 1) q.remove_suffix(1);
        if (q.empty()) return 1;
        if (q == "+") return 1;
        if (q.front() != '{' || q.back() != '}') return 0;
        q = q.substr(1, q.size() - 2);
        size_t n = 0, i = 0;
        for (; i < q.size() && q[i] >= '0' && q[i] <= '9'; ++i) n = std::min<size_t>(n * 10 + (q[i] - '0'), 1000);
        if (i == 0) return 0;
        for (size_t k = i; k < q.size(); ++k)
            if (!(q[k] >= '0' && q[k] <= '9') && !(k == i && q[k] == ',')) return 0;
        return n;
    }

    std::string literal_;
    std::string content_;
    std::optional<common::regex::NativeRegex> re_;
    size_t space_run_min_ = 0;
};

class Sequence : public Normalizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    std::string apply(std::string text) const override {
        for (const auto &p : parts_) text = p->apply(std::move(text));
        return text;
    }
    // The first step makes the blank a space; the others then meet a plain gap.
    bool keeps_gap(char blank) const override {
        if (parts_.empty()) return blank == ' ';
        if (!parts_[0]->keeps_gap(blank)) return false;
        return std::all_of(parts_.begin() + 1, parts_.end(), [](const auto &p) { return p->keeps_gap(' '); });
    }
    // Every step meets the seam as the text had it, a letter maybe in small;
    // a step after the first may have changed what lies beyond it.
    bool keeps_seam(char32_t c) const override {
        if (later_by_graphemes()) return false;
        return std::all_of(parts_.begin(), parts_.end(), [&](const auto &p) { return keeps_both(*p, c); });
    }
    bool splits_seam(char32_t c) const override {
        if (parts_.empty()) return true;
        if (later_by_graphemes()) return false;
        if (!std::all_of(parts_.begin(), parts_.end() - 1, [&](const auto &p) { return keeps_both(*p, c); }))
            return false;
        return parts_.back()->splits_seam(c) && parts_.back()->splits_seam(small(c));
    }

    bool by_graphemes() const override {
        return std::any_of(parts_.begin(), parts_.end(), [](const auto &p) { return p->by_graphemes(); });
    }

  private:
    bool later_by_graphemes() const {
        return parts_.size() > 1 &&
               std::any_of(parts_.begin() + 1, parts_.end(), [](const auto &p) { return p->by_graphemes(); });
    }
    static char32_t small(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
    static bool keeps_both(const Normalizer &n, char32_t c) { return n.keeps_seam(c) && n.keeps_seam(small(c)); }

    std::vector<std::unique_ptr<Normalizer>> parts_;
};

bool normalizer_flag(const common::Value &spec, const char *key, bool fallback) {
    if (!spec.contains(key) || spec[key].is_null()) return fallback;
    return spec[key].get<bool>();
}

}  // namespace

std::unique_ptr<Normalizer> make_bert_normalizer(bool clean_text, bool handle_chinese_chars, int strip_accents,
                                                 bool lowercase) {
    return std::make_unique<BertNormalizer>(clean_text, handle_chinese_chars, strip_accents, lowercase);
}

std::unique_ptr<Normalizer> make_normalizer(const common::Value &spec) {
    if (spec.is_null()) return nullptr;
    if (!spec.is_object() || !spec.contains("type")) throw common::ValueError("tokenizer normalizer is malformed");
    const std::string type = spec["type"].get<std::string>();
    if (type == "BertNormalizer") {
        int strip = -1;
        if (spec.contains("strip_accents") && !spec["strip_accents"].is_null())
            strip = spec["strip_accents"].get<bool>();
        return make_bert_normalizer(normalizer_flag(spec, "clean_text", true),
                                    normalizer_flag(spec, "handle_chinese_chars", true), strip,
                                    normalizer_flag(spec, "lowercase", true));
    }
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Normalizer>> parts;
        for (const auto &p : spec.at("normalizers"))
            if (auto n = make_normalizer(p)) parts.push_back(std::move(n));
        return std::make_unique<Sequence>(std::move(parts));
    }
    if (type == "Precompiled") {
        const auto &map = spec.at("precompiled_charsmap");
        if (map.is_null()) return nullptr;
        return std::make_unique<Precompiled>(common::base64_decode_strict(map.get<std::string>()));
    }
    if (type == "Replace") {
        const auto &pattern = spec.at("pattern");
        std::string content = spec.at("content").get<std::string>();
        if (pattern.contains("Regex"))
            return std::make_unique<Replace>(pattern["Regex"].get<std::string>(), true, content);
        return std::make_unique<Replace>(pattern.at("String").get<std::string>(), false, content);
    }
    if (type == "NFC") return std::make_unique<UnicodeForm>(NormalForm::NFC);
    if (type == "NFD") return std::make_unique<UnicodeForm>(NormalForm::NFD);
    if (type == "NFKC") return std::make_unique<UnicodeForm>(NormalForm::NFKC);
    if (type == "NFKD") return std::make_unique<UnicodeForm>(NormalForm::NFKD);
    if (type == "Lowercase") return std::make_unique<Lowercase>();
    if (type == "StripAccents") return std::make_unique<StripAccents>();
    if (type == "Strip")
        return std::make_unique<Strip>(normalizer_flag(spec, "strip_left", true),
                                       normalizer_flag(spec, "strip_right", true));
    if (type == "Prepend") return std::make_unique<Prepend>(spec.at("prepend").get<std::string>());
    throw common::ValueError("tokenizer normalizer '" + type + "' is not supported");
}

}  // namespace docmill::models::tok
