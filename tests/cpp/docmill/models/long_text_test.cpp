// Long texts against their length limit: the ids of every tokenizer kind the
// generated models use (the tiny XLM-R tokenizer is also the demo model's and
// the benchmark models', which differ only in their limit) stay those recorded
// in data/long_text_ids.json, and a limited encoding is always the unlimited
// one cut to the limit.
//
// The recording is rewritten only when ids are meant to change:
//   DOCMILL_WRITE_LONG_TEXT_IDS=<file> models_tests --gtest_filter='LongText.*'
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/tokenizer.hpp"
#include "support.hpp"

namespace docmill::models {
namespace {

using common::Value;
using testing::TempDir;
using testing::write_file;
using Ids = std::vector<int32_t>;

const std::string RECORDED = std::string(TEST_SOURCE_DIR) + "/tests/cpp/docmill/models/data/long_text_ids.json";

// Text units, each repeated to the wanted length: prose, runs of blanks of
// every kind, tables, text without any blank, marks that combine, sigma
// forms, special tokens written in the text.
const std::vector<std::pair<std::string, std::string>> UNITS = {
    {"ko",
     "문서를 업로드하면 자동으로 청크로 나누고 임베딩을 계산합니다. 검색 결과는 키워드 점수와 의미 유사도를 "
     "함께 사용하여 정렬됩니다.\n"},
    {"en",
     "The ingestion pipeline splits documents into chunks and stores their embeddings. Hybrid search combines "
     "keyword matching with vector similarity.\n"},
    {"spaces", "word  단어   x    y \u3000 z  12  ab    Q  "},
    {"tabs", "열1\t열2\t\t값\tA1\tB2 \t c3\t"},
    {"newlines", "줄 하나\n\n\nline two\r\nthree\n  four\n"},
    {"pipes", "| 항목 | 값 | 비고 |\n|---|---|---|\n| a | 1 | x |\n| 매출 | 1,234 | 증가 |\n"},
    {"nospace_ko", "가나다라마바사아자차카타파하거너더러머버서어저처커터퍼허"},
    {"nospace_csv", "id,name,value,2024-01-01,서울,1234.5;"},
    {"nospace_latin", "ThequickbrownfoxJumpsoverthelazydogLoremIpsumdolorsitametConsectetur"},
    {"nospace_digits", "3141592653589793238462643383279502884197169399375105820974944592"},
    {"nospace_punct",
     "https://example.com/a/b?q=검색어&x=1#top;data:image/png;base64,iVBORw0KGgo+AAAA/NSUhEUg==|"
     "{\"k\":[1,2.5e-3]}<br/>~`$%^*(_)!@"},
    {"nospace_mixed", "서울특별시ABC123가나다xyz7890!?한국어TEXT문장끝"},
    {"nospace_joined",
     "가<mask>나</s>[SEP]<MASK>ΟΔΟΣ.ΣΑΣ:x^Σ`ab́c각ᆨ가d؀eＡＢⅫ①ﬁ😀👍🏽🇰🇷"},
    {"combining",
     "e\u0301 cafe\u0301 a\u0308b \u1100\u1161\u11A8 \u1112\u1161\u11AB\u1100\u1173\u11AF x\u0301\u0302 "
     "\u039F\u0394\u039F\u03A3 \u03A3\u0391\u03A3 \uFB01 \u2460 \uFF21\uFF22\uFF23 "},
    {"special", "앞 <mask> 뒤 </s> [SEP] [MASK] <s>x "},
    {"mixed",
     "PostgreSQL에 벡터를 저장하고 cosine 거리로 검색한다. 😀 👍🏽 🇰🇷 2024년 "
     "1,000,000원 "},
};

// The first `cps` code points of the unit repeated.
std::string unit_text(const std::string &unit, size_t cps) {
    const size_t unit_cps = common::text::cp_len(unit);
    std::string out;
    while (cps >= unit_cps) {
        out += unit;
        cps -= unit_cps;
    }
    out += unit.substr(0, common::text::byte_offset(unit, cps));
    return out;
}

std::string digest(const Ids &ids) {
    std::string s;
    for (int32_t id : ids) s += std::to_string(id) + ",";
    return common::md5::hexdigest(s);
}

// A small byte-level BPE: every byte, a few English merges.
void write_byte_level(const std::filesystem::path &dir) {
    Value vocab = Value::object();
    int32_t next = 0;
    for (int b = 0; b < 256; ++b) vocab[tok::byte_level_char(static_cast<unsigned char>(b))] = next++;
    Value merges = Value::array();
    for (const char *m : {"t h", "th e", "\xC4\xA0 t", "\xC4\xA0t he", "i n", "e r", "a n", "o n", "e s"}) {
        merges.push_back(m);
        std::string merged = m;
        merged.erase(merged.find(' '), 1);
        if (!vocab.contains(merged)) vocab[merged] = next++;
    }
    vocab["<s>"] = next++;
    vocab["</s>"] = next++;
    Value j = {
        {"added_tokens",
         {{{"id", next - 2}, {"content", "<s>"}, {"special", true}, {"normalized", false}},
          {{"id", next - 1}, {"content", "</s>"}, {"special", true}, {"normalized", false}}}},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}}},
        {"post_processor", {{"type", "RobertaProcessing"}, {"sep", {"</s>", next - 1}}, {"cls", {"<s>", next - 2}}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    write_file(dir / "tokenizer.json", j.dump());
}

// The tokenizers by name, and the limits each is recorded at.
struct Kinds {
    TempDir dir;
    std::map<std::string, std::shared_ptr<const Tokenizer>> loaded;

    static const std::vector<std::pair<std::string, std::vector<size_t>>> &limits() {
        static const std::vector<std::pair<std::string, std::vector<size_t>>> l = {{"xlmr", {64, 512, 8192}},
                                                                                   {"bert", {48, 512}},
                                                                                   {"bert-uncased", {128}},
                                                                                   {"bert-vocab", {48}},
                                                                                   {"byte-level", {64}}};
        return l;
    }

    std::shared_ptr<const Tokenizer> get(const std::string &name) {
        auto &t = loaded[name];
        if (t) return t;
        const std::string xlmr = testing::fixture_snapshot("docmill-test/tiny-xlmr");
        const std::string bert = testing::fixture_snapshot("docmill-test/tiny-bert");
        const auto folder = dir.path() / name;
        std::filesystem::create_directories(folder);
        if (name == "xlmr") {
            t = Tokenizer::load(xlmr);
        } else if (name == "bert") {
            t = Tokenizer::load(bert);
        } else if (name == "bert-uncased") {
            std::ifstream in(bert + "/tokenizer.json");
            std::stringstream ss;
            ss << in.rdbuf();
            Value j = common::loads(ss.str());
            j["normalizer"]["lowercase"] = true;
            write_file(folder / "tokenizer.json", j.dump());
            t = Tokenizer::load(folder.string());
        } else if (name == "bert-vocab") {
            std::filesystem::copy_file(bert + "/vocab.txt", folder / "vocab.txt");
            std::filesystem::copy_file(bert + "/tokenizer_config.json", folder / "tokenizer_config.json");
            t = Tokenizer::load(folder.string());
        } else {
            write_byte_level(folder);
            t = Tokenizer::load(folder.string());
        }
        return t;
    }
};

// Lengths in code points of the texts recorded for every tokenizer and unit;
// the byte-level model's merges take time quadratic in a word, so its texts
// without blanks stay short.
std::vector<size_t> plain_lengths(const std::string &kind, const std::string &unit) {
    if (kind == "byte-level" && unit.rfind("nospace", 0) == 0) return {1000, 3000};
    return {1000, 20000, 100000};
}

// Smallest length whose full encoding reaches `limit` ids, or 0 when none up to `most` does.
size_t filling_length(const Tokenizer &tok, const std::string &unit, size_t limit, size_t most) {
    if (tok.encode(unit_text(unit, most)).size() < limit) return 0;
    size_t lo = 1, hi = most;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (tok.encode(unit_text(unit, mid)).size() >= limit)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

void write_recording(const char *path) {
    Kinds kinds;
    Value cases = Value::array();
    for (const auto &[kind, limits] : Kinds::limits()) {
        auto tok = kinds.get(kind);
        for (size_t limit : limits) {
            for (const auto &[unit_name, unit] : UNITS) {
                std::vector<size_t> lengths = plain_lengths(kind, unit_name);
                if (size_t fill = filling_length(*tok, unit, limit, lengths.back()))
                    for (size_t k : {fill - 1, fill, fill + 1}) lengths.push_back(k);
                for (size_t k : lengths) {
                    Ids ids = tok->encode(unit_text(unit, k), limit);
                    cases.push_back({{"tokenizer", kind},
                                     {"limit", limit},
                                     {"unit", unit_name},
                                     {"length", k},
                                     {"count", ids.size()},
                                     {"md5", digest(ids)}});
                }
            }
        }
    }
    std::ofstream(path) << common::dumps(Value{{"cases", cases}}, {}) << "\n";
}

TEST(LongText, IdsAsRecorded) {
    if (const char *path = std::getenv("DOCMILL_WRITE_LONG_TEXT_IDS")) {
        write_recording(path);
        GTEST_SKIP() << "recording written to " << path;
    }
    std::ifstream in(RECORDED);
    ASSERT_TRUE(in) << RECORDED;
    std::stringstream ss;
    ss << in.rdbuf();
    Value recorded = common::loads(ss.str());
    Kinds kinds;
    std::map<std::string, std::string> units(UNITS.begin(), UNITS.end());
    size_t filled = 0;
    for (const auto &c : recorded["cases"]) {
        const std::string kind = c["tokenizer"].get<std::string>();
        const size_t limit = c["limit"].get<size_t>();
        const std::string unit = c["unit"].get<std::string>();
        const size_t length = c["length"].get<size_t>();
        Ids ids = kinds.get(kind)->encode(unit_text(units.at(unit), length), limit);
        EXPECT_EQ(ids.size(), c["count"].get<size_t>()) << kind << " " << limit << " " << unit << " " << length;
        EXPECT_EQ(digest(ids), c["md5"].get<std::string>()) << kind << " " << limit << " " << unit << " " << length;
        filled += ids.size() == limit;
    }
    EXPECT_GT(recorded["cases"].size(), 300u);
    EXPECT_GT(filled, 200u);
}

// Random mixtures of the units (of all, and of those without blanks), cut
// anywhere: the limited encoding is the unlimited one cut to the limit (its
// special tokens kept).
TEST(LongText, LimitedIsUnlimitedCut) {
    Kinds kinds;
    std::mt19937 rng(67);
    std::vector<std::pair<std::string, std::string>> blankless;
    for (const auto &u : UNITS)
        if (u.first.rfind("nospace", 0) == 0) blankless.push_back(u);
    for (const auto &[kind, limits] : Kinds::limits()) {
        auto tok = kinds.get(kind);
        // Every kind here frames the text with one token on each side.
        ASSERT_EQ(tok->special_tokens_count(), 2u) << kind;
        for (int round = 0; round < 80; ++round) {
            const auto &units = round % 2 ? blankless : UNITS;
            std::string text;
            while (common::text::cp_len(text) < 3000) {
                const auto &unit = units[rng() % units.size()].second;
                const size_t cps = common::text::cp_len(unit);
                const size_t from = rng() % cps, to = from + rng() % (cps - from + 1);
                const std::string piece = unit_text(unit, to);
                text += piece.substr(common::text::byte_offset(piece, from));
            }
            const Ids full = tok->encode(text);
            // The lower-casing a model's settings may ask for, applied before encoding.
            const Ids full_lower = tok->encode(common::text::lower(text));
            auto cut = [](Ids ids, size_t limit) {
                if (ids.size() > limit) {
                    const int32_t closing = ids.back();
                    ids.resize(limit - 1);
                    ids.push_back(closing);
                }
                return ids;
            };
            for (size_t limit : {size_t(16), size_t(48), size_t(300), limits.front()}) {
                EXPECT_EQ(tok->encode(text, limit), cut(full, limit)) << kind << " " << limit << " round " << round;
                EXPECT_EQ(tok->encode(text, limit, &common::text::lower), cut(full_lower, limit))
                    << kind << " " << limit << " round " << round;
            }
        }
    }
}

// The longest text a lower-casing was given: what the tokenizer read.
size_t longest_read = 0;
std::string lower_counting(std::string_view text) {
    longest_read = std::max(longest_read, text.size());
    return common::text::lower(text);
}

// Of a long text without any blank, only a start is read once the limit is
// met, wherever its words let the tokenizer tell the ids of a start: a seam
// between letters, digits and marks the pre-tokenizer splits at, inside a
// word where no piece of the model spans it, or inside a word too long for
// WordPiece. (A word WordPiece reads as one unknown token never fills the
// limit, and byte-level pieces of letters alone cannot be cut.) Ids as the
// whole text's are checked above.
TEST(LongText, BlanklessTextReadOnlyToItsStart) {
    struct Case {
        std::string kind;
        size_t limit;
        std::vector<std::string> units;
    };
    // (The seams of the joined unit all lie by an added token once lower-cased.)
    const std::vector<std::string> all = {"nospace_ko",     "nospace_csv",   "nospace_latin",
                                          "nospace_digits", "nospace_punct", "nospace_mixed"};
    const std::vector<std::string> with_marks = {"nospace_csv", "nospace_punct", "nospace_mixed", "nospace_joined"};
    const std::vector<Case> cases = {
        {"xlmr", 64, all},
        {"xlmr", 512, all},
        {"bert", 48, with_marks},
        {"bert", 512, with_marks},
        {"bert-uncased", 128, with_marks},
        {"bert-vocab", 48, with_marks},
        {"byte-level", 64, with_marks},
    };
    Kinds kinds;
    std::map<std::string, std::string> units(UNITS.begin(), UNITS.end());
    for (const auto &c : cases) {
        auto tok = kinds.get(c.kind);
        for (const auto &unit : c.units) {
            const std::string text = unit_text(units.at(unit), c.kind == "byte-level" ? 20000 : 200000);
            longest_read = 0;
            const Ids ids = tok->encode(text, c.limit, &lower_counting);
            EXPECT_EQ(ids.size(), c.limit) << c.kind << " " << c.limit << " " << unit;
            EXPECT_LT(longest_read, 64 * c.limit + 4096) << c.kind << " " << c.limit << " " << unit;
        }
    }
}

}  // namespace
}  // namespace docmill::models
