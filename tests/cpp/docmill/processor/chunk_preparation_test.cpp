#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
namespace fs = std::filesystem;
namespace ig = docmill::ingest;

namespace {

struct HostDouble : ig::IngestHost {
    std::vector<std::string> embedded_images;
    std::vector<Value> image_pages = {2, 3, 4, 5};
    ig::Extracted extract_text(const std::string &, const Value &) override { return {}; }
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
        dir_ = fs::temp_directory_path() / ("ingest-images-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        images_ = dir_ / ".extracts" / "report";
        fs::create_directories(images_);
        for (const char *name : {"a_page_2_1.jpg", "b_2.jpg", "c_page_3_1.png", "d_page_3_1.JPG", "e_4.jpg"})
            std::ofstream(images_ / name) << "x";
        fs::create_symlink(images_ / "missing.jpg", images_ / "f_page_5_1.jpg");
        file_ = (dir_ / "report.pdf").string();
        deps_.host = &host_;
        deps_.status = [this](const std::string &, const std::string &step, const std::string &, const Value *) {
            steps_.push_back(step);
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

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
    run.page_image_descriptions = {{Value(2), {"\n[이미지 1] 차트", "\n[이미지 2] 표"}},
                                   {Value(5), {"\n[이미지 1] 사진"}}};
    struct Case {
        int page;
        std::optional<std::string> image;  // the file embedded
        bool section;
    };
    const std::vector<Case> cases = {
        {2, "a_page_2_1.jpg", true},  // the first pattern wins over "*_2.jpg"
        {3, std::nullopt, false},     // only .png and .JPG: nothing found
        {4, "e_4.jpg", false},        // the second pattern
        {5, std::nullopt, true},      // listed, then gone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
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
        EXPECT_EQ(chunk->metadata["has_images"], c.section);
        if (c.page == 2) {
            EXPECT_EQ(chunk->chunk_text,
                      "본문 문단입니다. 두 번째 문장입니다.\n\n### Images\n[이미지 1] 차트\n\n[이미지 2] 표");
            EXPECT_EQ(chunk->metadata["image_count"], 2);
        }
        if (c.page == 5) {
            const std::string want = "ERROR: 이미지 파일이 존재하지 않음: " + (images_ / "f_page_5_1.jpg").string();
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
        }
    }
    EXPECT_EQ(steps_, std::vector<std::string>(4, "embedding"));
}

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

}  // namespace
