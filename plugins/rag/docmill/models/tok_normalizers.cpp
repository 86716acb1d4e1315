#include "plugins/rag/docmill/models/tok_normalizers.hpp"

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
};

class UnicodeForm : public Normalizer {
  public:
    explicit UnicodeForm(NormalForm f) : form_(f) {}
    std::string apply(std::string text) const override { return normalize(text, form_); }

  private:
    NormalForm form_;
};

class Lowercase : public Normalizer {
  public:
    std::string apply(std::string text) const override { return lowercase(text); }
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

  private:
    bool left_, right_;
};

class Prepend : public Normalizer {
  public:
    explicit Prepend(std::string p) : prefix_(std::move(p)) {}
    std::string apply(std::string text) const override { return text.empty() ? text : prefix_ + text; }

  private:
    std::string prefix_;
};

class Precompiled : public Normalizer {
  public:
    explicit Precompiled(std::string blob) : map_(std::move(blob)) {}
    std::string apply(std::string text) const override { return map_.normalize(text); }

  private:
    PrecompiledCharsMap map_;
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
    std::string literal_;
    std::string content_;
    std::optional<common::regex::NativeRegex> re_;
};

class Sequence : public Normalizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    std::string apply(std::string text) const override {
        for (const auto &p : parts_) text = p->apply(std::move(text));
        return text;
    }

  private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

bool flag(const common::Value &spec, const char *key, bool fallback) {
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
        return make_bert_normalizer(flag(spec, "clean_text", true), flag(spec, "handle_chinese_chars", true), strip,
                                    flag(spec, "lowercase", true));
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
        return std::make_unique<Strip>(flag(spec, "strip_left", true), flag(spec, "strip_right", true));
    if (type == "Prepend") return std::make_unique<Prepend>(spec.at("prepend").get<std::string>());
    throw common::ValueError("tokenizer normalizer '" + type + "' is not supported");
}

}  // namespace docmill::models::tok
