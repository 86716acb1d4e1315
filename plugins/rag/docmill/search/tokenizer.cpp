#include "plugins/rag/docmill/search/tokenizer.hpp"

#include <string.h>

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "plugins/rag/docmill/search/unicode_fast.hpp"
#include "plugins/rag/docmill/search/view_table.hpp"

namespace docmill::search {

namespace {

using namespace std::string_view_literals;

// Tried in this order: the first ending that leaves a valid remainder wins, so
// "라도" must stay ahead of "이라도" and "으로" ahead of "로".
const std::vector<std::string_view> PARTICLES = {
    "은"sv,   "는"sv,     "이"sv,   "가"sv,   "을"sv,   "를"sv,       "의"sv,     "에"sv,     "에게"sv,   "께"sv,
    "에서"sv, "으로"sv,   "로"sv,   "과"sv,   "와"sv,   "보다"sv,     "처럼"sv,   "만큼"sv,   "같이"sv,   "고"sv,
    "며"sv,   "면서"sv,   "면"sv,   "거나"sv, "든지"sv, "라도"sv,     "나"sv,     "나마"sv,   "야"sv,     "여"sv,
    "여야"sv, "이라는"sv, "라는"sv, "이란"sv, "란"sv,   "으로부터"sv, "로부터"sv, "에게서"sv, "한테서"sv, "으로써"sv,
    "로써"sv, "으로서"sv, "로서"sv, "이랑"sv, "랑"sv,   "하고"sv,     "께서"sv,   "한테"sv,   "부터"sv,   "까지"sv,
    "마다"sv, "마저"sv,   "조차"sv, "뿐"sv,   "밖에"sv, "만"sv,       "도"sv,     "이나"sv,   "이나마"sv, "이라도"sv,
};

const std::string_view STOP_WORDS[] = {
    // question forms
    "뭔가요",
    "무엇인가요",
    "어떤가요",
    "맞나요",
    "그런가요",
    "어떻게",
    "어디서",
    "언제",
    "누가",
    "왜",
    "뭐",
    "무엇",
    "어떤",
    "맞는지",
    "그런지",
    "어디",
    "누구",
    "뭔지",
    "무엇인지",
    "어떤지",
    "맞는가",
    "그런가",
    // request forms
    "알려줘",
    "알려주세요",
    "추천해줘",
    "추천해주세요",
    "설명해줘",
    "설명해주세요",
    "예시를",
    "예시를들어",
    "예시를들어줘",
    "예시를들어주세요",
    "예시",
    "예를들어",
    "예를들어줘",
    "예를들어주세요",
    "말해줘",
    "말해주세요",
    "답변해줘",
    "답변해주세요",
    "도와줘",
    "도와주세요",
    "지원해줘",
    "지원해주세요",
    "가이드해줘",
    "가이드해주세요",
    // modifiers and connectives
    "대한",
    "관한",
    "있는",
    "없는",
    "되는",
    "안되는",
    "하는",
    "안하는",
    "같은",
    "다른",
    "그리고",
    "또한",
    "그런데",
    "하지만",
    "그러나",
    "따라서",
    "그래서",
    "즉",
    "또는",
    // demonstratives
    "이런",
    "저런",
    "그런",
    "이렇게",
    "저렇게",
    "그렇게",
    "여기서",
    "저기서",
    "거기서",
    "이것",
    "저것",
    "그것",
    "이거",
    "저거",
    "그거",
    "여기",
    "저기",
    "거기",
    // plain predicates
    "있다",
    "없다",
    "되다",
    "안되다",
    "하다",
    "안하다",
    "같다",
    "다르다",
    "크다",
    "작다",
    "좋다",
    "나쁘다",
    "많다",
    "적다",
    "높다",
    "낮다",
    "빠르다",
    "느리다",
    "쉽다",
    "어렵다",
    // adverbs and quantifiers
    "그냥",
    "좀",
    "조금",
    "많이",
    "정말",
    "진짜",
    "참",
    "매우",
    "너무",
    "아주",
    "완전히",
    "전혀",
    "별로",
    "거의",
    "대부분",
    "일부",
    "전부",
    "모든",
    "모두",
    "각각",
    "하나씩",
    // bound nouns, units and numerals
    "것",
    "거",
    "게",
    "건",
    "걸",
    "곳",
    "데",
    "때",
    "수",
    "중",
    "점",
    "면",
    "번",
    "년",
    "월",
    "일",
    "시",
    "분",
    "초",
    "개",
    "명",
    "원",
    "만",
    "억",
    "천",
    "백",
    "십",
    // interjections and answers
    "아",
    "어",
    "오",
    "우",
    "예",
    "네",
    "아니",
    "그래",
    "음",
    "흠",
    "어머",
    "아이고",
    "와",
    "어라",
    "아하",
    "오호",
    "헉",
    "어이",
    "아니야",
    "참나",
    // English function and common words
    "and",
    "or",
    "but",
    "the",
    "of",
    "to",
    "in",
    "on",
    "at",
    "for",
    "is",
    "are",
    "was",
    "were",
    "be",
    "been",
    "have",
    "has",
    "had",
    "do",
    "does",
    "did",
    "will",
    "would",
    "can",
    "could",
    "this",
    "that",
    "these",
    "those",
    "a",
    "an",
    "as",
    "if",
    "so",
    "no",
    "not",
    "all",
    "any",
    "get",
    "go",
    "come",
    "see",
    "know",
    "say",
    "tell",
    "give",
    "take",
    "make",
    "use",
    "work",
    "what",
    "where",
    "when",
    "why",
    "how",
    "who",
    "which",
    "there",
    "here",
    "now",
    "then",
    "yes",
    "ok",
    "okay",
    "well",
    "good",
    "bad",
    "new",
    "old",
    "big",
    "small",
    "long",
    "short",
};

const std::string_view PROTECTED_NOUNS[] = {
    // animals
    "말",
    "고양이",
    "강아지",
    "토끼",
    "햄스터",
    "거북이",
    "금붕어",
    "앵무새",
    "기린",
    "코끼리",
    "사자",
    "호랑이",
    "곰",
    "늑대",
    "여우",
    "다람쥐",
    "청설모",
    "원숭이",
    "침팬지",
    "고릴라",
    "판다",
    "캥거루",
    "코알라",
    "펭귄",
    "돌고래",
    // companies and brands
    "테슬라",
    "애플",
    "구글",
    "아마존",
    "마이크로소프트",
    "메타",
    "넷플릭스",
    "삼성",
    "엘지",
    "네이버",
    "카카오",
    "배민",
    "쿠팡",
    "토스",
    "우버",
    "에어비앤비",
    "스포티파이",
    "디즈니",
    "나이키",
    "아디다스",
    "맥도날드",
    "스타벅스",
    "코카콜라",
    "bmw",
    "벤츠",
    "아우디",
    "현대",
    "기아",
    "도요타",
    "혼다",
    "폭스바겐",
    "페라리",
    "람보르기니",
    "롤스로이스",
    "엔비디아",
    // technology terms
    "ai",
    "인공지능",
    "머신러닝",
    "딥러닝",
    "블록체인",
    "비트코인",
    "이더리움",
    "nft",
    "메타버스",
    "vr",
    "ar",
    "iot",
    "5g",
    "클라우드",
    "빅데이터",
    "자율주행",
    "전기차",
    // leaders of technology and car companies: given, family and run-together names
    "일론",
    "머스크",
    "일론머스크",
    "젠슨",
    "젠슨황",
    "팀쿡",
    "빌게이츠",
    "게이츠",
    "저커버그",
    "마크저커버그",
    "베이조스",
    "제프베이조스",
    "이재용",
    "정의선",
};

enum : uint8_t { STOP_WORD = 1, PROTECTED_NOUN = 2 };

// Stop words and protected nouns in one table, so one hash answers both questions.
const ViewTable<uint8_t> &lexicon() {
    static const ViewTable<uint8_t> table = [] {
        ViewTable<uint8_t> t(std::size(STOP_WORDS) + std::size(PROTECTED_NOUNS));
        for (std::string_view w : STOP_WORDS) t[w] |= STOP_WORD;
        for (std::string_view w : PROTECTED_NOUNS) t[w] |= PROTECTED_NOUN;
        return t;
    }();
    return table;
}

uint8_t lexicon_flags(std::string_view word, uint64_t h) {
    const uint8_t *flags = lexicon().find(word, h);
    return flags ? *flags : 0;
}

// Particles grouped by their last syllable, each group in list order: a word
// only ever tries the particles that end like it.
struct ParticleIndex {
    struct Entry {
        std::string_view text;
        size_t length;  // code points
    };
    std::vector<std::vector<Entry>> groups{1};  // group 0: none
    std::vector<uint16_t> group_of_syllable = std::vector<uint16_t>(0xD7A4 - 0xAC00, 0);

    const std::vector<Entry> &for_last(char32_t last) const {
        if (last < 0xAC00 || last > 0xD7A3) return groups[0];
        return groups[group_of_syllable[last - 0xAC00]];
    }
};

const ParticleIndex &particle_index() {
    static const ParticleIndex index = [] {
        ParticleIndex ix;
        for (std::string_view p : PARTICLES) {
            std::u32string cps = common::text::to_u32(p);
            uint16_t &g = ix.group_of_syllable[cps.back() - 0xAC00];
            if (g == 0) {
                g = static_cast<uint16_t>(ix.groups.size());
                ix.groups.emplace_back();
            }
            ix.groups[g].push_back({p, cps.size()});
        }
        return ix;
    }();
    return index;
}

// The ASCII punctuation of the fifth stop pattern.
bool is_pattern_punct(char32_t c) {
    if (c >= 0x80) return false;
    static constexpr std::string_view chars = "~!@#$%^&*()_+-=[]{};':\"\\|,.<>/?";
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_interjection_syllable(char32_t c) { return c == U'아' || c == U'어' || c == U'우' || c == U'음' || c == U'흠'; }

// What the stop patterns and the particle rule need to know of one word,
// gathered in the single pass that finds the word.
struct WordFacts {
    size_t length = 0;  // code points
    char32_t first = 0;
    char32_t last = 0;
    bool all_decimal = true;
    bool all_numeric = true;
    bool all_ascii_alpha = true;
    bool all_jamo = true;
    bool all_punct = true;
    bool all_first = true;  // every character equals the first

    void add(char32_t c) {
        if (length == 0)
            first = c;
        else if (c != first)
            all_first = false;
        last = c;
        ++length;
        if (c < 0x80) {
            bool digit = c >= '0' && c <= '9';
            all_decimal = all_decimal && digit;
            all_numeric = all_numeric && digit;
            all_ascii_alpha = all_ascii_alpha && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
            all_jamo = false;
            all_punct = all_punct && is_pattern_punct(c);
            return;
        }
        all_ascii_alpha = false;
        all_punct = false;
        all_jamo = all_jamo && c >= 0x3131 && c <= 0x3163;
        if (is_hangul_syllable(c)) {
            all_decimal = false;
            all_numeric = false;
            return;
        }
        if (all_decimal) all_decimal = common::text::is_decimal(c);
        if (all_numeric) all_numeric = common::text::is_numeric(c);
    }
};

bool stop_pattern(const WordFacts &f) {
    if (f.length == 0) return false;
    if (f.all_decimal) return true;                                     // ^\d+$
    if (f.all_ascii_alpha && f.length <= 2) return true;                // ^[a-zA-Z]{1,2}$
    if (f.length == 1 && is_hangul_syllable(f.first)) return true;      // ^[가-힣]{1}$
    if (f.all_jamo) return true;                                        // ^[ㄱ-ㅎㅏ-ㅣ]+$
    if (f.all_punct) return true;                                       // ^[punctuation]+$
    if (f.all_first && is_interjection_syllable(f.first)) return true;  // ^(아+|어+|우+|음+|흠+)$
    return f.last == U'요' || f.last == U'죠';                          // ^.*(요|까요|나요|죠|지요)$
}

WordFacts facts_of(std::string_view word) {
    WordFacts f;
    for (size_t i = 0; i < word.size();) f.add(next_cp_fast(word, i));
    return f;
}

// The word with at most one trailing particle removed; a particle is skipped
// when what it would leave is empty or one character, unless that is a protected noun.
std::string_view strip_particle(std::string_view word, const WordFacts &facts) {
    if (facts.all_numeric) return word;
    for (const auto &p : particle_index().for_last(facts.last)) {
        if (p.text.size() > word.size() || word.compare(word.size() - p.text.size(), p.text.size(), p.text) != 0)
            continue;
        size_t rest_length = facts.length - p.length;
        if (rest_length == 0) continue;
        std::string_view rest = word.substr(0, word.size() - p.text.size());
        if (rest_length > 1 || is_protected_noun(rest)) return rest;
    }
    return word;
}

// Insertion-ordered set of views: deterministic output for a hash-set result.
class OrderedSet {
  public:
    OrderedSet(std::vector<std::string_view> &out, size_t expected) : out_(out), seen_(scratch()) {
        seen_.reset(expected);
    }
    ~OrderedSet() {
        // A huge document's table is not kept for the thread's lifetime.
        if (seen_.capacity() > (1u << 16)) seen_ = ViewTable<char>();
    }
    OrderedSet(const OrderedSet &) = delete;
    OrderedSet &operator=(const OrderedSet &) = delete;
    void add(std::string_view s, uint64_t h) {
        if (seen_.insert(s, h)) out_.push_back(s);
    }
    void add(std::string_view s) { add(s, hash_view(s)); }

  private:
    // Reused per thread: the table's storage outlives the call, its contents do not.
    static ViewTable<char> &scratch() {
        thread_local ViewTable<char> table;
        return table;
    }
    std::vector<std::string_view> &out_;
    ViewTable<char> &seen_;
};

// glibc's memmem (two-way search) beats string_view::find here: Hangul words
// share their lead bytes, which defeats find's first-byte scan.
bool occurs(std::string_view haystack, std::string_view needle) {
    return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

std::string joined(std::string_view a, std::string_view sep, std::string_view b) {
    std::string s;
    s.reserve(a.size() + sep.size() + b.size());
    s.append(a).append(sep).append(b);
    return s;
}

}  // namespace

const std::vector<std::string_view> &particles() { return PARTICLES; }
bool is_protected_noun(std::string_view word) { return lexicon_flags(word, hash_view(word)) & PROTECTED_NOUN; }
size_t stop_word_count() { return std::set<std::string_view>(std::begin(STOP_WORDS), std::end(STOP_WORDS)).size(); }
size_t protected_noun_count() {
    return std::set<std::string_view>(std::begin(PROTECTED_NOUNS), std::end(PROTECTED_NOUNS)).size();
}
bool matches_stop_pattern(std::string_view word) { return stop_pattern(facts_of(word)); }

Tokens::Tokens() : storage_(std::make_unique<Storage>()) {}

Tokens tokenize_views(std::string_view text, bool include_ngrams) {
    Tokens result;
    if (text.empty()) return result;
    std::string &lowered = result.storage_->lowered;
    lowered = common::text::lower(text);
    const std::string_view view = common::text::strip(lowered);

    // About one word per six bytes of mixed Korean/English text; tables grow
    // past the cap when a long text really has that many distinct words.
    const size_t expected_words = std::min<size_t>(view.size() / 6 + 8, 4096);
    result.items_.reserve(expected_words);
    OrderedSet tokens(result.items_, expected_words);
    // The kept words in text order, repeats included: only phrases need them.
    std::vector<std::string_view> valid_words;
    if (include_ngrams) valid_words.reserve(expected_words);

    auto take_word = [&](std::string_view word, const WordFacts &facts) {
        uint64_t h = hash_view(word);
        uint8_t flags = lexicon_flags(word, h);
        if (flags & PROTECTED_NOUN) {
            tokens.add(word, h);
            if (include_ngrams) valid_words.push_back(word);
            return;
        }
        if ((flags & STOP_WORD) || stop_pattern(facts) || facts.length < 2) return;
        std::string_view cleaned = strip_particle(word, facts);
        if (cleaned.size() != word.size()) {
            // A remainder was only taken when it is a protected noun or longer
            // than one character, so only the stop-word test is left.
            h = hash_view(cleaned);
            if (lexicon_flags(cleaned, h) & STOP_WORD) return;
        }
        tokens.add(cleaned, h);
        if (include_ngrams) valid_words.push_back(cleaned);
    };

    // Words are maximal runs of [\w-]; one pass finds them and their facts.
    size_t i = 0;
    while (i < view.size()) {
        size_t start = i;
        char32_t c = next_cp_fast(view, i);
        if (!is_word_or_hyphen(c)) continue;
        WordFacts facts;
        facts.add(c);
        size_t end = i;
        while (i < view.size()) {
            size_t at = i;
            char32_t d = next_cp_fast(view, i);
            if (!is_word_or_hyphen(d)) {
                i = at;
                break;
            }
            facts.add(d);
            end = i;
        }
        take_word(view.substr(start, end - start), facts);
    }

    if (include_ngrams && valid_words.size() >= 2) {
        auto &phrases = result.storage_->phrases;
        auto add_pair = [&](std::string spaced, std::string joined_form) {
            if (!occurs(view, spaced) && !occurs(view, joined_form)) return;
            tokens.add(phrases.emplace_back(std::move(spaced)));
            tokens.add(phrases.emplace_back(std::move(joined_form)));
        };
        for (size_t k = 0; k + 1 < valid_words.size(); ++k)
            add_pair(joined(valid_words[k], " ", valid_words[k + 1]), joined(valid_words[k], "", valid_words[k + 1]));
        for (size_t k = 0; k + 2 < valid_words.size(); ++k) {
            std::string first = joined(valid_words[k], " ", valid_words[k + 1]);
            std::string first_joined = joined(valid_words[k], "", valid_words[k + 1]);
            add_pair(joined(first, " ", valid_words[k + 2]), joined(first_joined, "", valid_words[k + 2]));
        }
    }
    return result;
}

std::vector<std::string> tokenize(std::string_view text, bool include_ngrams) {
    return tokenize_views(text, include_ngrams).strings();
}

}  // namespace docmill::search
