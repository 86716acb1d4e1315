// Document images: the images embedded in a PDF, HWP/HWPX, DOCX, PPTX or XLSX
// document are extracted into the document's folder under ".extracts",
// assigned to pages by their file names and described; the descriptions go
// to the chunks of their pages, and an image-only PDF gets its chunks from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/processor/ingest/ingest.hpp"

namespace docmill::ingest {

// The Python collaborators of the image step.
class ImageHost {
  public:
    virtual ~ImageHost() = default;
    // utils.<extractor>(file_path, extract_dir): the paths of the images written.
    virtual std::vector<std::string> extract_images(const std::string &extractor, const std::string &file_path,
                                                    const std::string &extract_dir) = 0;
    // DocumentProcessor.process_image(path, settings): nullopt when nothing came back.
    virtual std::optional<Value> process_image(const std::string &path, const Value &settings) = 0;
    // Appends the path to the page's list in the processor's _current_image_files.
    virtual void add_current_image_file(int64_t page, const std::string &path) = 0;
};

// The page of an image from its file name; `matched` tells whether a rule matched.
int64_t page_from_image_name(const std::string &image_name, bool *matched = nullptr);

// The extractor's name for a document path (exact letter case); empty when none.
std::string image_extractor_for(const std::string &file_path);

// The document's extraction folder: <dir>/.extracts/<stem>.
std::string extraction_folder(const std::string &file_path);

// The entries of a folder as they were before an extractor ran, so a failed
// run can take back only what it wrote.
class FolderSnapshot {
  public:
    explicit FolderSnapshot(std::string folder);
    // Removes the entries that are new or changed since the snapshot (links are
    // removed, never followed), then the folder when that leaves it empty.
    void remove_written() const;

  private:
    struct Entry {
        uint64_t dev = 0, ino = 0;
        int64_t size = 0, mtime_ns = 0;
        unsigned mode = 0;
    };
    std::string folder_;
    std::vector<std::pair<std::string, Entry>> entries_;
    static std::vector<std::pair<std::string, Entry>> list(const std::string &folder);
};

// Holds the extraction folders of one document folder against every other
// run (other processes included) while one run makes, fills or clears its
// document's folder: an exclusive lock on the document folder itself. Without
// it one run removes the folder it made (no images) while another writes
// into it. A folder that cannot be opened is not held.
class ExtractionLock {
  public:
    explicit ExtractionLock(const std::string &document_path);
    ~ExtractionLock();
    ExtractionLock(const ExtractionLock &) = delete;
    ExtractionLock &operator=(const ExtractionLock &) = delete;

  private:
    int fd_ = -1;
};

class DocumentImageStep final : public ImageStep {
  public:
    explicit DocumentImageStep(ImageHost &host) : host_(host) {}
    void run(const ImageStepInput &in, ImageStepState &state) override;

  private:
    ImageHost &host_;
};

}  // namespace docmill::ingest
