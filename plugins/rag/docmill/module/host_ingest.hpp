// Single-file ingestion's Python side: the processor's methods and the
// module's functions as ingestion calls them, the image step's host
// extractors, the host's Redis client, and extraction results read from
// their Python shapes.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/ingest/document_images.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"
#include "plugins/rag/docmill/processor/progress.hpp"

namespace docmill::bind {

// The host's Redis client (redis-py interface); null when `self` has none.
std::unique_ptr<RedisOps> redis_of(py::handle self);

// How a host's extraction result is read where single-file and batch
// ingestion differ; the defaults are single-file ingestion's.
struct ResultRules {
    bool pages_before_chunks = false;    // page documents win over a chunk list beside them
    bool none_content_is_empty = false;  // a None page_content reads as ""
    bool record_other_chunks = false;    // a `chunks` value that is no list is recorded, not refused
    bool plain_type_name = false;        // type(r).__name__ rather than the type's full name
};

// A result in extract_text's Python shape read for ingestion: None or a false
// value, a text, a vision or OCR marker, page documents, a chunk set, anything
// else (GIL held). Nothing of it is held: ingestion sends none of it back.
extract::ExtractResult extract_result_of(py::handle r, const ResultRules &rules);

// The extraction's own result made ready for ingestion: "" is no result, and
// what it needs of the host values it holds (the pages, a converter's meta, a
// host reader's own value) is read into it by the same rules, the host values
// then dropped. Takes the GIL only where there is such a value.
void read_host_values(extract::ExtractResult &result, const ResultRules &rules);

// The processor's own extract_text(path, settings) run directly, its result
// made ready by read_host_values; nullopt when `self` has its extract_text
// replaced (on the instance, a subclass or the class), whose answer the caller
// then reads from Python. Called without the GIL.
std::optional<extract::ExtractResult> own_extract_text(py::handle self, const std::string &path,
                                                       const common::Value &settings, const ResultRules &rules);

// The processor's methods and the module's functions as ingestion calls them,
// looked up at each call so the host (or a test) may replace them.
class PyIngestHost final : public ingest::IngestHost {
  public:
    explicit PyIngestHost(py::object self) : self_(std::move(self)) {}
    ~PyIngestHost() override;

    extract::ExtractResult extract_text(const std::string &path, const common::Value &settings) override;
    common::Value enhanced_embedding(const std::string &text, const common::Value &metadata,
                                     const common::Value &settings) override;
    std::optional<std::vector<double>> image_file_embedding(const std::string &path) override;
    std::string original_modification_date(const std::string &path) override;
    std::optional<std::vector<common::Value>> current_image_pages() override;
    std::optional<std::string> plain_embedding_model() override { return plain_model_; }
    std::optional<PlainEmbeddings> plain_embeddings(const std::vector<std::string> &inputs) override;

  private:
    // One Python dict for the call's settings, made on first use (GIL held).
    py::object settings_of(const common::Value &settings);
    py::object self_;
    py::object settings_;
    std::optional<std::string> plain_model_;  // of the last enhanced_embedding call
};

// The image step's Python side: the host `utils` extractors, looked up by name
// at each call; the processor's process_image and _current_image_files.
class PyImageHost final : public ingest::ImageHost {
  public:
    explicit PyImageHost(py::object self) : self_(std::move(self)) {}
    ~PyImageHost() override;
    std::vector<std::string> extract_images(const std::string &extractor, const std::string &file_path,
                                            const std::string &extract_dir) override;
    std::optional<common::Value> process_image(const std::string &path, const common::Value &settings) override;
    void add_current_image_file(int64_t page, const std::string &path) override;

  private:
    py::object self_;
    py::object settings_;
};

}  // namespace docmill::bind
