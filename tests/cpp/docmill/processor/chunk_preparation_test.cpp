/*
 * Runs the ingest step that turns one chunk into its stored text, embedding and metadata, against
 * host doubles that record what they are asked for. The image tests put page images on disk and
 * check which file is embedded, what is added to the text and what is logged. The window test
 * calls plan_embeddings and then prepare_chunk for each of seventy chunks, in that order, and
 * compares the passes and single calls the host received. Chunk indexes given to both functions
 * count from 1, while the chunk list counts from 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
namespace fs = std::filesystem;
namespace ig = docmill::ingest;

namespace {

// Answers with fixed vectors and records the image paths. The text vector {1.0, 0.0} and the image
// vector {0.5, 0.25} differ, so a test can tell which one ended up where. extract_text returns
// nothing because the tests hand their chunks to the run directly.
struct HostDouble : ig::IngestHost {
    std::vector<std::string> embedded_images;
    // The pages the image test asks for, 2 to 5.
    std::vector<Value> image_pages = {2, 3, 4, 5};
    ig::ExtractResult extract_text(const std::string &, const Value &) override { return {}; }
    Value enhanced_embedding(const std::string &, const Value &, const Value &) override {
        return Value::object({{"embedding", Value::array({1.0, 0.0})}, {"questions", Value::array({"q"})}});
    }
    std::optional<std::vector<double>> image_file_embedding(const std::string &path) override {
        embedded_images.push_back(path);
        return std::vector<double>{0.5, 0.25};
    }
    std::string original_modification_date(const std::string &) override { return "2024-01-01T00:00:00+00:00"; }
    std::optional<std::vector<Value>> current_image_pages() override { return image_pages; }
};

class ChunkImages : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; remove_all clears
        // what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("ingest-images-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        // The folder carries the name of report.pdf without its extension. The PDF itself is not
        // created: the tests need its path, not its content.
        images_ = dir_ / ".extracts" / "report";
        fs::create_directories(images_);
        // Page 2 has a file for each of the two name patterns, page 4 for the second alone. Page 3
        // has just .png and .JPG, which shows that the search takes neither another image type nor
        // an upper-case extension.
        for (const char *name : {"a_page_2_1.jpg", "b_2.jpg", "c_page_3_1.png", "d_page_3_1.JPG", "e_4.jpg"})
            std::ofstream(images_ / name) << "x";
        // A link to a missing target shows up in the directory listing but fails an existence
        // check. That gives a file that vanished after being listed, without a race in the test.
        fs::create_symlink(images_ / "missing.jpg", images_ / "f_page_5_1.jpg");
        file_ = (dir_ / "report.pdf").string();
        deps_.host = &host_;
        deps_.status = [this](const std::string &, const std::string &step, const std::string &, const Value *) {
            steps_.push_back(step);
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the run's chunks with one chunk on the given page, so a single Run can serve
    // several pages in turn.
    std::optional<ig::PreparedChunk> prepare(ig::Run &run, int page) {
        run.chunks = {Value::object({{"text", "본문 문단입니다. 두 번째 문장입니다."}, {"page", page}})};
        ig::FileValues file;
        file.file_hash = "h";
        return ig::prepare_chunk(run, file, run.chunks[0], 1);
    }

    fs::path dir_, images_;
    std::string file_;
    HostDouble host_;
    ig::IngestDeps deps_;
    ig::IngestArgs args_;
    std::vector<std::string> steps_;
};

TEST_F(ChunkImages, SectionPatternsAndVanishedFiles) {
    ig::Run run{args_, deps_, file_, Value::object(), "report.pdf"};
    run.generate_image_embeddings = true;
    run.text_only_value = false;
    // Pages 2 and 5 alone have descriptions, independently of the files on disk, so that the image
    // section and the image embedding can be checked apart from each other.
    run.page_image_descriptions = {{Value(2), {"\n[이미지 1] 차트", "\n[이미지 2] 표"}},
                                   {Value(5), {"\n[이미지 1] 사진"}}};
    struct Case {
        int page;
        std::optional<std::string> image;  // the file embedded
        bool section;
    };
    // Page 4 has a file but no section, page 5 a section but no usable file: neither result may be
    // derived from the other.
    const std::vector<Case> cases = {
        {2, "a_page_2_1.jpg", true},  // the first pattern wins over "*_2.jpg"
        {3, std::nullopt, false},     // only .png and .JPG: nothing found
        {4, "e_4.jpg", false},        // the second pattern
        {5, std::nullopt, true},      // listed, then gone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        // The host is shared by the cases, so the paths of the page before must go first.
        host_.embedded_images.clear();
        docmill_test::LogCapture log;
        auto chunk = prepare(run, c.page);
        auto lines = log.lines();
        ASSERT_TRUE(chunk);
        if (c.image) {
            ASSERT_EQ(host_.embedded_images, std::vector<std::string>{(images_ / *c.image).string()});
            EXPECT_EQ(chunk->image_embedding, (std::vector<double>{0.5, 0.25}));
        } else {
            EXPECT_TRUE(host_.embedded_images.empty());
            EXPECT_FALSE(chunk->image_embedding);
        }
        // has_images follows the descriptions, not the file search: it is false for page 4
        // although e_4.jpg was embedded.
        EXPECT_EQ(chunk->metadata["has_images"], c.section);
        if (c.page == 2) {
            // Each description brings its own leading newline; with the separator that makes the
            // blank line between the two.
            EXPECT_EQ(chunk->chunk_text,
                      "본문 문단입니다. 두 번째 문장입니다.\n\n### Images\n[이미지 1] 차트\n\n[이미지 2] 표");
            EXPECT_EQ(chunk->metadata["image_count"], 2);
        }
        // A vanished image costs the chunk its image embedding and an ERROR line, but the chunk is
        // still prepared.
        if (c.page == 5) {
            const std::string want = "ERROR: 이미지 파일이 존재하지 않음: " + (images_ / "f_page_5_1.jpg").string();
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
        }
    }
    // steps_ is not cleared between cases: four pages, one "embedding" status each.
    EXPECT_EQ(steps_, std::vector<std::string>(4, "embedding"));
}

// With text-only on, the description stays out of the chunk text but is still counted in the
// metadata. With image embeddings off, a_page_2_1.jpg is not embedded although it lies on disk and
// matches page 2.
TEST_F(ChunkImages, TextOnlyKeepsTheTextAndSwitchOffSkipsTheSearch) {
    ig::Run run{args_, deps_, file_, Value::object(), "report.pdf"};
    run.text_only = true;
    run.text_only_value = true;
    run.generate_image_embeddings = false;
    run.page_image_descriptions = {{Value(2), {"\n[이미지 1] 차트"}}};
    docmill_test::LogCapture log;
    auto chunk = prepare(run, 2);
    auto lines = log.lines();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk_text, "본문 문단입니다. 두 번째 문장입니다.");
    EXPECT_EQ(chunk->metadata["has_images"], true);
    EXPECT_EQ(chunk->metadata["image_count"], 1);
    EXPECT_TRUE(host_.embedded_images.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO: process_text_only=True이므로 페이지 2 이미지 설명을 청크에 추가하지 않음"),
              lines.end());
}

// The chunks of a window share one model pass where the host can give their
// plain embeddings; otherwise each goes through enhanced_embedding as before.
struct BatchHost : HostDouble {
    // GIVE returns one vector per input, REFUSE returns no result at all, and FAIL returns a
    // result that names a model but holds no vectors. The code under test must tell the last two
    // apart.
    enum class Mode { GIVE, REFUSE, FAIL } mode = Mode::GIVE;
    std::vector<std::vector<std::string>> passes;
    std::vector<std::string> single;  // texts given to enhanced_embedding
    Value enhanced_embedding(const std::string &text, const Value &, const Value &) override {
        single.push_back(text);
        // One number here against two from a pass, so a vector shows which route made it; the two
        // model names serve the same end.
        return Value::object({{"embedding", Value::array({9.0})}, {"enhanced", false}});
    }
    std::optional<std::string> plain_embedding_model() override { return "single-model"; }
    std::optional<PlainEmbeddings> plain_embeddings(const std::vector<std::string> &inputs) override {
        passes.push_back(inputs);
        if (mode == Mode::REFUSE) return std::nullopt;
        PlainEmbeddings out{"batch-model", {}};
        if (mode == Mode::FAIL) return out;
        // The first number is the input's length in bytes, which ties a vector to the text it was
        // made from.
        for (const auto &t : inputs) out.vectors.push_back({static_cast<double>(t.size()), 1.0});
        return out;
    }
};

TEST(ChunkEmbeddingWindows, OnePassPerWindowElseOneCallPerChunk) {
    // Each repeat is 11 bytes and 5 characters, so the loop stops after 2455 repeats at 27005
    // bytes or 12275 characters, beyond the 8192 limit by either measure.
    std::string long_text;
    while (long_text.size() < 3 * 9000) long_text += "가나다. ";
    long_text += "끝";  // past the cut; nothing to strip
    const std::string spaced = "  앞뒤에 공백이 있는 문단입니다. 두 번째 문장입니다.  ";
    std::vector<Value> chunks;
    // Seventy chunks make a full window of 64 and a rest of 6. The special chunks all sit in the
    // first window, where they must not disturb their neighbours.
    for (int k = 1; k <= 70; ++k) {
        if (k == 3)
            chunks.emplace_back(spaced);
        else if (k == 5)
            chunks.emplace_back(long_text);
        else if (k == 7)
            chunks.emplace_back(Value::object({{"text", 5}}));  // fails on its own
        else if (k == 9)
            chunks.emplace_back(" \n\t ");  // nothing left to embed: goes on its own
        else
            chunks.emplace_back("본문 문단 " + std::to_string(k) + "입니다. Second sentence here.");
    }
    // Gives the text as the model should receive it, stripped and cut. It dereferences the result
    // unchecked, so call it just for texts that leave something to embed, not for chunk 9.
    auto stripped_cut = [&](const std::string &t) { return *docmill::embedding_input(t); };

    struct Case {
        const char *name;
        BatchHost::Mode mode;
        Value settings;
        size_t passes;  // plain_embeddings calls
        bool batched;   // the vectors came from the passes
    };
    const Value off = Value::object({{"use_enhanced_embedding", false}, {"rag_mode", "fast"}});
    // Passes need the enhanced switch explicitly off: the string "true" counts as on, and empty
    // settings do not count as off. A refusal holds for the whole run (1 request), while a failed
    // pass does not stop the next window from asking (2 requests).
    const std::vector<Case> cases = {
        {"passes", BatchHost::Mode::GIVE, off, 2, true},
        {"host refuses: asked once", BatchHost::Mode::REFUSE, off, 1, false},
        {"passes fail: each window asks", BatchHost::Mode::FAIL, off, 2, false},
        {"enhanced switch on", BatchHost::Mode::GIVE, Value::object({{"use_enhanced_embedding", "true"}}), 0, false},
        {"no settings of the call", BatchHost::Mode::GIVE, Value::object(), 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatchHost host;
        host.mode = c.mode;
        ig::IngestDeps deps;
        deps.host = &host;
        deps.status = [](const std::string &, const std::string &, const std::string &, const Value *) {};
        ig::IngestArgs args;
        const std::string file = "/nonexistent/report.txt";
        ig::Run run{args, deps, file, c.settings, "report.txt"};
        run.text_only_value = false;
        run.chunks = chunks;
        ig::FileValues fv;
        fv.file_hash = "h";
        // One slot more than there are chunks, so that out[i] matches the 1-based index; slot 0
        // stays empty.
        std::vector<std::optional<ig::PreparedChunk>> out(chunks.size() + 1);
        std::vector<int> failed;
        docmill_test::LogCapture log;
        for (int64_t i = 1; i <= 70; ++i) {
            // Planning comes before preparing, since a batched chunk takes its vector from the
            // pass. It is called for each index, yet just two passes may result. It stands outside
            // the try: the malformed chunk 7 must fail in its own prepare_chunk, not in the
            // planning of its window.
            ig::plan_embeddings(run, i);
            try {
                out[i] = ig::prepare_chunk(run, fv, run.chunks[i - 1], i);
            } catch (const std::exception &) {
                failed.push_back(static_cast<int>(i));
            }
        }
        auto lines = log.lines();
        EXPECT_EQ(failed, std::vector<int>{7});
        // ASSERT, because the passes are indexed below.
        ASSERT_EQ(host.passes.size(), c.passes);
        if (c.passes) {
            // The window's chunks that get past the gate, as the model is given them.
            std::vector<std::string> first;
            for (int k = 1; k <= 64; ++k)
                if (k != 7 && k != 9) first.push_back(stripped_cut(chunks[k - 1].get<std::string>()).text);
            EXPECT_EQ(host.passes[0], first);
            if (c.passes == 2) {
                // Chunks 65 to 70.
                EXPECT_EQ(host.passes[1].size(), 6u);
            }
        }
        if (c.batched) {
            // Chunk 9 has nothing to put in a pass, so it alone takes the single call.
            EXPECT_EQ(host.single, std::vector<std::string>{" \n\t "});
        } else {
            // Seventy less chunk 7, which throws before it reaches the host.
            EXPECT_EQ(host.single.size(), 69u);
        }
        // An ordinary chunk, the stripped one, the cut one, and one from the second window.
        for (int k : {1, 3, 5, 70}) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(out[k]);
            const ig::PreparedChunk &chunk = *out[k];
            // Chunks 3 and 5 were stripped or cut for the model, so their vectors do not belong to
            // the stored text as it stands and plain_model stays empty on both routes.
            const bool marked = k != 3 && k != 5;  // the model saw exactly the stored text
            if (c.batched) {
                const std::string input = stripped_cut(chunk.chunk_text).text;
                EXPECT_EQ(chunk.embedding, (std::vector<double>{static_cast<double>(input.size()), 1.0}));
                // A batched chunk must yield a full result, with empty lists and enhanced false,
                // although no enhanced_embedding call was made for it.
                EXPECT_EQ(chunk.enhanced, Value::object({{"embedding", Value::array({chunk.embedding[0], 1.0})},
                                                         {"questions", Value::array()},
                                                         {"keywords", Value::array()},
                                                         {"topics", Value::array()},
                                                         {"enhanced", false}}));
                EXPECT_EQ(chunk.plain_model, marked ? std::optional<std::string>("batch-model") : std::nullopt);
                EXPECT_EQ(chunk.metadata["enhanced_embedding"], false);
            } else {
                EXPECT_EQ(chunk.embedding, std::vector<double>{9.0});
                EXPECT_EQ(chunk.plain_model, marked ? std::optional<std::string>("single-model") : std::nullopt);
            }
        }
        if (c.batched) {
            // The plain route's own lines, chunk by chunk.
            const std::string route = "INFO: [임베딩] 기본 임베딩 모드 사용 (설정에서 비활성화됨)";
            // The 62 chunks of the first pass and the 6 of the second; chunks 7 and 9 log no such
            // line.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), route), 68);
            const std::string cut = "INFO: 텍스트가 너무 깁니다 (" + std::to_string(stripped_cut(long_text).cut_from) +
                                    " > 8192). 잘라서 처리합니다.";
            // Chunk 5 alone is over the limit, and its cut is logged once, not once for the pass
            // and again for the chunk.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), cut), 1);
        }
    }
}

}  // namespace
