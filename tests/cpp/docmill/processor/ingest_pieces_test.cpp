/*
 * Pins down the small rules that ingestion is built from: which chunking and image handling a mode
 * gets, whose file it is, its media type, the metadata stored with a chunk, and how timestamps and
 * page keys compare. The tests share no state and call the helpers directly, several of them over
 * tables of inputs and expected answers. Some cases hold the helpers to Python's behaviour, such
 * as which dictionary keys are equal.
 */
#include <gtest/gtest.h>

#include "plugins/rag/docmill/processor/ingest/run.hpp"

using common::Value;
namespace ig = docmill::ingest;

namespace {

TEST(IngestProfile, TableByMode) {
    struct Case {
        Value mode;
        Value strategy;
        bool gen, skip;
        Value want_strategy;
        bool want_images;
    };
    // A "default" strategy becomes "page" in normal, rich, ocr and intelligence mode and stays as
    // it is in fast and unknown modes; "semantic" is kept. Images follow `gen` in normal mode and
    // the absence of `skip` in rich mode: rich with gen false and skip false still gets them. In
    // intelligence mode they are on even with gen false and skip true, and in ocr mode off despite
    // gen true.
    const std::vector<Case> cases = {
        {"fast", "default", true, false, "default", true},   {"fast", "default", true, true, "default", false},
        {"normal", "default", true, false, "page", true},    {"normal", "semantic", false, false, "semantic", false},
        {"rich", "default", false, false, "page", true},     {"rich", "default", true, true, "page", false},
        {"ocr", "default", true, false, "page", false},      {"intelligence", "default", false, true, "page", true},
        {"other", "default", true, false, "default", false}, {"other", "semantic", true, false, "semantic", false},
    };
    for (const auto &c : cases) {
        // The flag follows the text here: only the "semantic" rows count as an explicit choice.
        const bool explicit_strategy = c.strategy != "default";
        auto p = ig::processing_profile(c.mode, c.strategy, explicit_strategy, c.gen, c.skip);
        EXPECT_EQ(p.chunking_strategy, c.want_strategy) << c.mode;
        EXPECT_EQ(p.enable_images, c.want_images) << c.mode;
    }
}

TEST(IngestOwner, ArgumentAndPath) {
    EXPECT_EQ(ig::owner_from_argument(Value("  bob  ")), std::optional<std::string>("bob"));
    for (const Value &none : {Value(nullptr), Value(""), Value("   "), Value("ALL"), Value("aLl")})
        EXPECT_EQ(ig::owner_from_argument(none), std::nullopt) << none;
    // The bare word, in upper or mixed case above, means no owner, but with blanks around it the
    // text is trimmed and comes back as the owner "all".
    EXPECT_EQ(ig::owner_from_argument(Value(" all ")), std::optional<std::string>("all"));
    EXPECT_THROW(ig::owner_from_argument(Value(5)), common::TypeError);

    struct Case {
        const char *file, *root, *owner;
        bool inside;
    };
    // The first folder below the root names the owner, so bob owns /r/docs/bob/reports/a.txt. A
    // file right in the root and one outside it both give "all"; the `inside` flag alone tells
    // them apart.
    const std::vector<Case> cases = {
        {"/r/docs/bob/reports/a.txt", "/r/docs", "bob", true}, {"/r/docs/a.txt", "/r/docs", "all", true},
        {"/r/docs2/bob/a.txt", "/r/docs", "all", false},  // a sibling folder is not inside
        {"/elsewhere/a.txt", "/r/docs", "all", false},         {"/bob/a.txt", "/", "bob", true},
    };
    for (const auto &c : cases) {
        // Starts out as the wrong answer, so a call that never writes the flag fails the check
        // below.
        bool inside = !c.inside;
        EXPECT_EQ(ig::owner_from_path(c.file, c.root, &inside), c.owner) << c.file;
        EXPECT_EQ(inside, c.inside) << c.file;
    }
}

TEST(IngestRegistration, MediaTypes) {
    // The ending is matched without regard to case. A name without one, or made up of nothing but
    // ".pdf", falls back to the general binary type, as .md does.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Report.PDF", "application/pdf"},
        {"a.doc", "application/msword"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.txt", "text/plain"},
        {"a.md", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".pdf", "application/octet-stream"},
    };
    for (const auto &[name, type] : cases) EXPECT_EQ(ig::media_type_of(name), type) << name;
}

TEST(IngestChunkMetadata, KeysInOrderCopiedKeysAndPromotion) {
    // Of these keys the result takes over element_types, though empty, and file_name; the empty
    // extract_dir, the null extraction_engine and `other` are left out.
    Value own = Value::object({{"extract_dir", ""},
                               {"element_types", Value::array()},
                               {"extraction_engine", nullptr},
                               {"other", 1},
                               {"file_name", "x.pdf"},
                               {"has_images", true}});
    Value enhanced = Value::object(
        {{"embedding", Value::array()}, {"questions", Value::array({"무엇인가?", "say \"hi\""})}, {"enhanced", true}});
    ig::ChunkMetadataInput in;
    in.source_name = "a.txt";
    in.full_path = "docs/a.txt";
    in.user_id = "bob";
    in.file_hash = "h";
    in.timestamp = "2024-05-02T14:03:07";
    in.modification_date = "";
    in.i = 2;
    in.total_chunks = 3;
    in.quality_score = 0.5;
    in.rag_mode = "fast";
    in.chunking_strategy = "default";
    in.own_metadata = &own;
    in.enhanced = &enhanced;
    Value m = ig::build_chunk_metadata(in);
    std::vector<std::string> keys;
    for (const auto &[k, v] : m.items()) keys.push_back(k);
    const std::vector<std::string> want = {"source",
                                           "filename",
                                           "full_path",
                                           "chunk_index",
                                           "total_chunks",
                                           "page_number",
                                           "total_pages",
                                           "quality_score",
                                           "timestamp",
                                           "modification_date",
                                           "user_id",
                                           "extraction_method",
                                           "has_tables",
                                           "table_count",
                                           "has_images",
                                           "image_count",
                                           "file_hash",
                                           "rag_mode",
                                           "chunking_strategy",
                                           "enhanced_embedding",
                                           "extracted_questions",
                                           "extracted_keywords",
                                           "extracted_topics",
                                           "question_count",
                                           "keyword_count",
                                           "topic_count",
                                           "element_types",
                                           "file_name"};
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(m["modification_date"].is_null());
    EXPECT_EQ(m["has_images"], true);  // promoted by the chunk's own flag
    EXPECT_EQ(m["image_count"], 0);
    // Lists are stored as JSON text: the Korean stays readable, inner quotes are escaped, and the
    // absent keywords become "[]".
    EXPECT_EQ(m["extracted_questions"], "[\"무엇인가?\", \"say \\\"hi\\\"\"]");
    EXPECT_EQ(m["extracted_keywords"], "[]");
    EXPECT_EQ(m["question_count"], 2);

    Value text_flag = Value::object({{"has_images", "true"}});
    in.own_metadata = &text_flag;
    // With a count of 2 the flag is true by the count alone; clearing the count further down
    // leaves just the text flag to decide.
    in.image_count = 2;
    in.enhanced = nullptr;
    m = ig::build_chunk_metadata(in);
    EXPECT_EQ(m["has_images"], true);
    EXPECT_EQ(m["image_count"], 2);
    EXPECT_EQ(m["enhanced_embedding"], false);
    in.image_count.reset();
    EXPECT_EQ(ig::build_chunk_metadata(in)["has_images"], false);  // a text "true" does not promote
}

TEST(IngestTimestamps, ParseCompareAndWrite) {
    auto t = ig::parse_isoformat("2024-05-02T14:03:07.000120");
    EXPECT_EQ(ig::iso_str(t), "2024-05-02 14:03:07.000120");
    EXPECT_EQ(ig::iso_str(ig::parse_isoformat("2024-05-02 14:03:07")), "2024-05-02 14:03:07");
    EXPECT_EQ(ig::iso_str(ig::parse_isoformat("2024-05-02T14:03:07+09:00")), "2024-05-02 14:03:07+09:00");
    EXPECT_TRUE(ig::iso_later(ig::parse_isoformat("2024-05-02T14:03:08"), t));
    EXPECT_FALSE(ig::iso_later(t, t));
    // 06:00 at +01:00 is 05:00 UTC, the same moment as the other side, so it is not later.
    // Comparing the clock digits alone would say otherwise.
    EXPECT_FALSE(
        ig::iso_later(ig::parse_isoformat("2024-05-02T06:00:00+01:00"), ig::parse_isoformat("2024-05-02T05:00:00Z")));
    // A time without an offset has no defined order against one with an offset, so this raises
    // instead of guessing.
    EXPECT_THROW(ig::iso_later(t, ig::parse_isoformat("2024-05-02T14:03:07Z")), common::TypeError);
    for (const char *bad : {"", "yesterday", "2024-13-01", "2024-05-02T25:00", "2024-05-02T14:03:07+9"})
        EXPECT_THROW(ig::parse_isoformat(bad), common::ValueError) << bad;
}

TEST(IngestPages, KeysMatchAsPythonDictsDo) {
    // Numbers match by value across integer, float and boolean, while the text "1" stays a
    // different page from the number 1.
    EXPECT_TRUE(ig::same_page_key(Value(1), Value(1.0)));
    EXPECT_TRUE(ig::same_page_key(Value(1), Value(true)));
    EXPECT_FALSE(ig::same_page_key(Value(1), Value("1")));
    EXPECT_TRUE(ig::same_page_key(Value("a"), Value("a")));
}

}  // namespace
