#include "plugins/rag/docmill/models/tokenizer.hpp"

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"
#include "plugins/rag/docmill/models/tok_unicode.hpp"

namespace docmill::models {

namespace {

using common::text::next_cp;

// tokenizer.json of a large multilingual model is tens of megabytes; anything
// far beyond is not a tokenizer.
constexpr size_t MAX_TOKENIZER_FILE = 256u << 20;

std::string read_file(const std::string &path) {
    int err = 0;
    auto data = common::whole_file::try_read(path, &err, {MAX_TOKENIZER_FILE});
    if (!data && err == EFBIG) throw common::ValueError("file too large: " + path);
    if (!data) throw common::NotFoundError("cannot read " + path);
    return std::move(*data);
}

common::Value read_json(const std::string &path) {
    std::string text = read_file(path);
    try {
        // Files written by tools may start with a byte-order mark.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        return common::loads(text);
    } catch (const common::ValueError &e) {
        throw common::ValueError(path + " is not valid JSON: " + e.what());
    }
}

// A tokenizer_config.json token entry is either its text or {"content": text}.
std::optional<std::string> token_text(const common::Value &cfg, const char *key) {
    if (!cfg.contains(key)) return std::nullopt;
    const auto &v = cfg[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
    return std::nullopt;
}

bool cfg_flag(const common::Value &cfg, const char *key, bool fallback) {
    if (!cfg.contains(key) || !cfg[key].is_boolean()) return fallback;
    return cfg[key].get<bool>();
}

bool is_word_char(char32_t c) { return c == '_' || common::text::is_alnum(c); }

char32_t last_cp(std::string_view s) {
    size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    size_t p = at;
    return next_cp(s, p);
}

}  // namespace

struct TokenizerBuilder {
    static void finish_added(Tokenizer &t) {
        for (const auto &a : t.added_) {
            if (a.content.empty()) continue;
            if (a.normalized && !a.special && t.normalizer_) {
                t.normalized_tokens_.push_back(&a);
                t.normalized_contents_.push_back(t.normalizer_->apply(a.content));
            } else if (a.normalized && !a.special) {
                t.normalized_tokens_.push_back(&a);
                t.normalized_contents_.push_back(a.content);
            } else {
                t.raw_tokens_.push_back(&a);
            }
        }
        find_gaps(t);
        find_seams(t);
    }

    // The seams a long text without blanks may be cut at (Tokenizer::seams_).
    // Added tokens matched after normalisation could span one: none may be.
    static void find_seams(Tokenizer &t) {
        using tok::SeamClass;
        using Seam = tok::PreTokenizer::Seam;
        for (const auto *a : t.raw_tokens_) t.added_longest_ = std::max(t.added_longest_, a->content.size());
        if (!t.normalized_tokens_.empty()) return;
        auto kept = [&](char32_t c) {
            const char32_t small = c >= 'A' && c <= 'Z' ? c + 32 : c;
            return !t.normalizer_ || (t.normalizer_->splits_seam(c) && t.normalizer_->splits_seam(small));
        };
        for (char32_t c = 0; c < 128; ++c) t.seam_ascii_[c] = tok::seam_class(c) != SeamClass::NONE && kept(c);
        t.seam_hangul_ = true;
        for (char32_t c = 0xAC00; c <= 0xD7A3 && t.seam_hangul_; ++c) t.seam_hangul_ = kept(c);
        for (auto before : {SeamClass::LETTER, SeamClass::DIGIT, SeamClass::MARK}) {
            for (auto after : {SeamClass::LETTER, SeamClass::DIGIT, SeamClass::MARK}) {
                // Without a pre-tokenizer the text is one word.
                Seam s = t.pre_tokenizer_ ? t.pre_tokenizer_->seam(before, after) : Seam::INSIDE_WORD;
                if (s == Seam::INSIDE_WORD && t.model_->cut_context() == 0) s = Seam::NONE;
                t.seams_[static_cast<size_t>(before)][static_cast<size_t>(after)] = s;
            }
        }
    }

    // The blanks a long text may be cut at (Tokenizer::gap_blanks_). Added
    // tokens with a blank in them could span the cut: none may have one.
    static void find_gaps(Tokenizer &t) {
        if (!t.pre_tokenizer_ || !t.pre_tokenizer_->splits_at_space()) return;
        auto has_blank = [](const std::string &s) { return s.find_first_of(" \t\n\r") != std::string::npos; };
        for (const auto &a : t.added_)
            if (has_blank(a.content)) return;
        for (const auto &c : t.normalized_contents_)
            if (has_blank(c)) return;
        for (char b : {' ', '\t', '\n', '\r'})
            if (t.normalizer_ ? t.normalizer_->keeps_gap(b) : b == ' ') t.gap_blanks_ += b;
    }

    static void post_processor(Tokenizer &t, const common::Value &spec) {
        if (spec.is_null()) return;
        const std::string type = spec.at("type").get<std::string>();
        if (type == "TemplateProcessing") {
            bool seen_sequence = false;
            for (const auto &item : spec.at("single")) {
                if (item.contains("Sequence")) {
                    seen_sequence = true;
                    continue;
                }
                const std::string id = item.at("SpecialToken").at("id").get<std::string>();
                const auto &special = spec.at("special_tokens").at(id);
                for (const auto &v : special.at("ids"))
                    (seen_sequence ? t.suffix_ids_ : t.prefix_ids_).push_back(v.get<int32_t>());
            }
        } else if (type == "BertProcessing" || type == "RobertaProcessing") {
            t.prefix_ids_.push_back(spec.at("cls").at(1).get<int32_t>());
            t.suffix_ids_.push_back(spec.at("sep").at(1).get<int32_t>());
        } else if (type == "Sequence") {
            for (const auto &p : spec.at("processors")) post_processor(t, p);
        } else if (type != "ByteLevel") {
            throw common::ValueError("tokenizer post_processor '" + type + "' is not supported");
        }
    }

    static void from_json(Tokenizer &t, const common::Value &j) {
        if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
            for (const auto &a : j["added_tokens"]) {
                Tokenizer::AddedToken tok;
                tok.content = a.at("content").get<std::string>();
                tok.id = a.at("id").get<int32_t>();
                tok.single_word = a.value("single_word", false);
                tok.lstrip = a.value("lstrip", false);
                tok.rstrip = a.value("rstrip", false);
                tok.normalized = a.value("normalized", true);
                tok.special = a.value("special", false);
                t.added_.push_back(std::move(tok));
            }
        }
        t.normalizer_ = tok::make_normalizer(j.value("normalizer", common::Value()));
        t.pre_tokenizer_ = tok::make_pre_tokenizer(j.value("pre_tokenizer", common::Value()));
        t.model_ = tok::make_subword_model(j.at("model"));
        post_processor(t, j.value("post_processor", common::Value()));
    }

    // A BERT tokenizer from its vocabulary file, as the fast tokenizers build it.
    static void from_vocab(Tokenizer &t, const std::string &vocab_path, const common::Value &cfg) {
        std::istringstream in(read_file(vocab_path));
        std::vector<std::string> vocab;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            vocab.push_back(line);
        }
        std::string unk = token_text(cfg, "unk_token").value_or("[UNK]");
        std::string cls = token_text(cfg, "cls_token").value_or("[CLS]");
        std::string sep = token_text(cfg, "sep_token").value_or("[SEP]");
        std::string pad = token_text(cfg, "pad_token").value_or("[PAD]");
        std::string mask = token_text(cfg, "mask_token").value_or("[MASK]");
        bool lower = cfg_flag(cfg, "do_lower_case", true);
        int strip = -1;
        if (cfg.contains("strip_accents") && cfg["strip_accents"].is_boolean())
            strip = cfg["strip_accents"].get<bool>();
        t.normalizer_ = tok::make_bert_normalizer(true, cfg_flag(cfg, "tokenize_chinese_chars", true), strip, lower);
        t.pre_tokenizer_ = tok::make_bert_pre_tokenizer();
        t.model_ = tok::make_wordpiece(vocab, unk);
        for (const std::string &s : {pad, unk, cls, sep, mask}) {
            auto id = t.model_->token_to_id(s);
            if (!id) continue;
            Tokenizer::AddedToken a;
            a.content = s;
            a.id = *id;
            a.normalized = false;
            a.special = true;
            t.added_.push_back(a);
        }
        auto cls_id = t.model_->token_to_id(cls);
        auto sep_id = t.model_->token_to_id(sep);
        if (!cls_id || !sep_id) throw common::ValueError("vocab.txt lacks " + cls + " or " + sep);
        t.prefix_ids_ = {*cls_id};
        t.suffix_ids_ = {*sep_id};
    }
};

std::shared_ptr<const Tokenizer> Tokenizer::load(const std::string &folder) {
    auto t = std::shared_ptr<Tokenizer>(new Tokenizer());
    const std::string config_path = common::paths::join(folder, "tokenizer_config.json");
    common::Value cfg = common::Value::object();
    if (common::paths::isfile(config_path)) cfg = read_json(config_path);
    if (!cfg.is_object()) throw common::ValueError(config_path + " is not an object");

    const std::string json_path = common::paths::join(folder, "tokenizer.json");
    const std::string vocab_path = common::paths::join(folder, "vocab.txt");
    if (common::paths::isfile(json_path))
        TokenizerBuilder::from_json(*t, read_json(json_path));
    else if (common::paths::isfile(vocab_path))
        TokenizerBuilder::from_vocab(*t, vocab_path, cfg);
    else
        throw common::NotFoundError("no tokenizer.json or vocab.txt in " + folder);
    TokenizerBuilder::finish_added(*t);

    // Unset limits are written as a huge float (1e30); only a real limit counts.
    if (cfg.contains("model_max_length") && cfg["model_max_length"].is_number()) {
        double m = cfg["model_max_length"].get<double>();
        if (m > 0 && m < 1e9) t->model_max_length_ = static_cast<size_t>(m);
    }
    return t;
}

std::vector<int32_t> Tokenizer::encode(std::string_view text, size_t max_length, Prepare prepare) const {
    const size_t specials = prefix_ids_.size() + suffix_ids_.size();
    const size_t wanted = max_length > specials ? max_length - specials : 0;
    std::vector<int32_t> body;
    bool whole = true;
    // A text longer than the model reads: starts cut at a gap or a seam,
    // growing until one gives enough ids. Several bytes a token leave room
    // for most texts in one go; text that is not UTF-8 is encoded whole, as
    // the steps treat its tail differently.
    if (max_length > 0 && text.size() > wanted * 8 + 256 && common::text::is_valid_utf8(text)) {
        for (size_t bound = wanted * 8 + 256; whole && bound < text.size();) {
            const Cut cut = cut_after(text, bound, prepare);
            if (cut.at == std::string_view::npos) break;
            // The start read as far as the cut is checked, changed as the whole
            // text would be: the change keeps the two sides of a gap or seam apart.
            auto changed = [&](size_t from, size_t to) {
                return prepare && to > from ? prepare(text.substr(from, to - from))
                                            : std::string(text.substr(from, to - from));
            };
            std::string head = changed(0, cut.end);
            const size_t at = head.size() - changed(cut.at, cut.end).size();
            const size_t check = at + changed(cut.at, cut.check).size();
            body.clear();
            bool kept = !prepare || cut.end == cut.at || !added_near(head, at, cut.inside_word ? check : at);
            std::string last_word;
            if (kept) {
                head.resize(at);
                split_added(head, raw_tokens_, true, body, true, cut.inside_word ? &last_word : nullptr);
                kept = !cut.inside_word || (!last_word.empty() && model_->keeps_cut(last_word, cut.after));
            }
            whole = !kept || body.size() < wanted;
            // Ids come at a steady rate: aim past the limit at once.
            bound = 2 * cut.at;
            if (kept && !body.empty()) bound = std::max(bound, cut.at * (wanted + wanted / 4 + 1) / body.size());
        }
    }
    if (whole) {
        body.clear();
        split_added(prepare ? prepare(text) : std::string(text), raw_tokens_, true, body, true);
    }
    if (max_length > 0) body.resize(std::min(body.size(), wanted));
    std::vector<int32_t> ids;
    ids.reserve(body.size() + specials);
    ids.insert(ids.end(), prefix_ids_.begin(), prefix_ids_.end());
    ids.insert(ids.end(), body.begin(), body.end());
    ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
    return ids;
}

// The first gap or seam at or after byte `from`; a seam inside a word only
// where the model finds no piece across it in a window around it (checked
// again on the whole start). Gives up on words after a few such misses.
Tokenizer::Cut Tokenizer::cut_after(std::string_view text, size_t from, Prepare prepare) const {
    using Seam = tok::PreTokenizer::Seam;
    constexpr size_t MOST_MISSES = 64;
    size_t misses = 0;
    for (size_t i = std::max<size_t>(from, 1); i + 1 < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (gap_at(text, i)) {
            Cut cut;
            cut.at = cut.check = cut.end = i;
            return cut;
        }
        tok::SeamClass before, after;
        if (!seam_at(text, i, before, after)) continue;
        const Seam kind = seams_[static_cast<size_t>(before)][static_cast<size_t>(after)];
        if (kind == Seam::NONE || (kind == Seam::INSIDE_WORD && misses >= MOST_MISSES)) continue;
        Cut cut;
        cut.at = i;
        cut.inside_word = kind == Seam::INSIDE_WORD;
        cut.check = seam_from(text, i + (cut.inside_word ? model_->cut_context() : 0));
        if (cut.check == std::string_view::npos) continue;
        cut.end = added_longest_ ? seam_from(text, cut.check + added_longest_) : cut.check;
        if (cut.end == std::string_view::npos || added_near(text, i, cut.inside_word ? cut.check : i)) continue;
        if (!cut.inside_word) return cut;
        const std::string rest(text.substr(i, cut.check - i));
        cut.after = normalized(prepare ? prepare(rest) : rest);
        if (start_keeps_cut(text, i, cut.after, prepare)) return cut;
        ++misses;
    }
    return {};
}

// A blank of gap_blanks_ after a gap letter (itself not joined to a Prepend
// character before it) and before a character that leaves the blank a
// grapheme of its own.
bool Tokenizer::gap_at(std::string_view text, size_t at) const {
    if (gap_blanks_.find(text[at]) == std::string::npos || at + 1 >= text.size()) return false;
    size_t after = at + 1;
    if (tok::joins_previous(next_cp(text, after))) return false;
    const std::string_view before = text.substr(0, at);
    if (!tok::is_gap_letter(last_cp(before))) return false;
    size_t start = before.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(before[start]) & 0xC0) == 0x80) --start;
    return start == 0 || !tok::is_prepend(last_cp(before.substr(0, start)));
}

// Two seam characters the tokenizer keeps on either side of byte `at`, none
// joined to a character beyond them (a Prepend character or conjoining jamo
// before, a joining character or conjoining jamo after); the classes of the
// two next to `at`.
bool Tokenizer::seam_at(std::string_view text, size_t at, tok::SeamClass &before, tok::SeamClass &after) const {
    auto kept = [&](char32_t c) {
        const tok::SeamClass k = tok::seam_class(c);
        if (k == tok::SeamClass::NONE) return k;
        return (c < 0x80 ? seam_ascii_[c] : seam_hangul_) ? k : tok::SeamClass::NONE;
    };
    auto back = [&](size_t &pos) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
        size_t p = pos;
        return next_cp(text, p);
    };
    if (at < 2 || at + 2 > text.size()) return false;
    size_t pos = at;
    if ((after = kept(next_cp(text, pos))) == tok::SeamClass::NONE || pos >= text.size()) return false;
    if (kept(next_cp(text, pos)) == tok::SeamClass::NONE) return false;
    if (pos < text.size()) {
        const char32_t c = next_cp(text, pos);
        if (tok::joins_previous(c) || tok::is_conjoining_jamo(c)) return false;
    }
    pos = at;
    if ((before = kept(back(pos))) == tok::SeamClass::NONE || pos == 0) return false;
    if (kept(back(pos)) == tok::SeamClass::NONE) return false;
    if (pos > 0) {
        const char32_t c = back(pos);
        if (tok::is_prepend(c) || tok::is_conjoining_jamo(c)) return false;
    }
    return true;
}

// The first seam at or a little after byte `from`, or the text's end if it
// comes first; npos when neither is near.
size_t Tokenizer::seam_from(std::string_view text, size_t from) const {
    constexpr size_t MOST_READ = 4096;
    tok::SeamClass before, after;
    for (size_t i = from; i < text.size(); ++i) {
        if (i >= from + MOST_READ) return std::string_view::npos;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seam_at(text, i, before, after)) return i;
    }
    return text.size();
}

// True when an added token matched in the text as given could end at or span
// byte `at`, or start before `end`.
bool Tokenizer::added_near(std::string_view text, size_t at, size_t end) const {
    for (size_t s = at > added_longest_ ? at - added_longest_ : 0; s < std::max(at, end); ++s)
        for (const auto *a : raw_tokens_)
            if ((s >= at || s + a->content.size() >= at) && text.compare(s, a->content.size(), a->content) == 0)
                return true;
    return false;
}

// The model's check of a cut inside a word on the last word of the text just
// before `at`: a word cut short there passes only if the whole one would.
bool Tokenizer::start_keeps_cut(std::string_view text, size_t at, const std::string &after, Prepare prepare) const {
    size_t from = at > model_->cut_context() ? at - model_->cut_context() : 0;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    const std::string before(text.substr(from, at - from));
    const std::string window = normalized(prepare ? prepare(before) : before);
    std::vector<std::string> words;
    if (pre_tokenizer_)
        pre_tokenizer_->split(window, from == 0, words);
    else
        words.push_back(window);
    return !words.empty() && model_->keeps_cut(words.back(), after);
}

// Cuts the added tokens out of `text` (leftmost, longest at a position), then
// encodes the text between them.
void Tokenizer::split_added(const std::string &text, const std::vector<const AddedToken *> &tokens, bool at_start,
                            std::vector<int32_t> &ids, bool normalize_rest, std::string *last_word) const {
    const bool raw = &tokens == &raw_tokens_;
    size_t segment = 0;  // start of the text not yet encoded
    size_t pos = 0;
    while (pos < text.size()) {
        const AddedToken *hit = nullptr;
        size_t hit_len = 0;
        for (size_t k = 0; k < tokens.size(); ++k) {
            const std::string &content = raw ? tokens[k]->content : normalized_contents_[k];
            if (content.size() > hit_len && text.compare(pos, content.size(), content) == 0) {
                hit = tokens[k];
                hit_len = content.size();
            }
        }
        if (!hit) {
            next_cp(text, pos);
            continue;
        }
        size_t start = pos, stop = pos + hit_len;
        pos = stop;
        if (hit->single_word) {
            bool start_ok = start == 0 || !is_word_char(last_cp(std::string_view(text).substr(0, start)));
            size_t p = stop;
            bool stop_ok = stop == text.size() || !is_word_char(next_cp(text, p));
            if (!start_ok || !stop_ok) continue;
        }
        if (hit->lstrip) {
            size_t s = start;
            while (s > segment) {
                std::string_view before = std::string_view(text).substr(0, s);
                char32_t c = last_cp(before);
                if (!tok::is_whitespace(c)) break;
                size_t back = s - 1;
                while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
                s = back;
            }
            start = s;
        }
        if (hit->rstrip) {
            size_t p = stop;
            while (p < text.size()) {
                size_t at = p;
                if (!tok::is_whitespace(next_cp(text, p))) {
                    p = at;
                    break;
                }
            }
            stop = p;
            pos = stop;
        }
        if (start > segment)
            encode_plain(text.substr(segment, start - segment), at_start && segment == 0, ids, normalize_rest,
                         last_word);
        ids.push_back(hit->id);
        segment = stop;
    }
    if (segment < text.size())
        encode_plain(text.substr(segment), at_start && segment == 0, ids, normalize_rest, last_word);
}

void Tokenizer::encode_plain(const std::string &text, bool at_start, std::vector<int32_t> &ids, bool normalize,
                             std::string *last_word) const {
    if (normalize) {
        std::string normal = normalized(text);
        if (!normalized_tokens_.empty()) {
            split_added(normal, normalized_tokens_, at_start, ids, false, last_word);
            return;
        }
        encode_plain(normal, at_start, ids, false, last_word);
        return;
    }
    std::vector<std::string> words;
    if (pre_tokenizer_)
        pre_tokenizer_->split(text, at_start, words);
    else if (!text.empty())
        words.push_back(text);
    for (const auto &w : words) model_->encode_word(w, ids);
    if (last_word) *last_word = words.empty() ? std::string() : words.back();
}

std::string Tokenizer::id_to_token(int32_t id) const {
    for (const auto &a : added_)
        if (a.id == id) return a.content;
    return model_->id_to_token(id);
}

size_t Tokenizer::vocab_size() const {
    size_t n = model_->vocab_size();
    for (const auto &a : added_) n = std::max(n, static_cast<size_t>(a.id) + 1);
    return n;
}

}  // namespace docmill::models
