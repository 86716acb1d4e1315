// The extraction routes' collaborators over Python: the host's `utils`
// readers, the processor's own methods and the Python objects a result holds.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/module/host_office.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/processor/document_processor.hpp"
#include "plugins/rag/docmill/processor/extract/conversion_routes.hpp"
#include "plugins/rag/docmill/processor/extract/extract_result.hpp"
#include "plugins/rag/docmill/processor/extract/host.hpp"
#include "plugins/rag/docmill/processor/extract/hwp_chain.hpp"

namespace docmill::bind {

// A Python object held by a C++ result until it goes back to Python.
extract::HostRef hold(py::object o);
py::object held(const extract::HostRef &ref);

// An extraction result as extract_text answers it in Python: None, the text,
// {"page_documents", "text": None}, {"chunks", "meta"}, a hand-off marker
// {"use_durivov" | "use_paddleocr": True, "file_path", ...} or the host's own
// value. GIL held.
py::object extract_result_object(extract::ExtractResult &&result);

// The extraction routes' collaborators: the host's `utils` readers and the
// processor's own methods.
class PyExtractHost final : public extract::Host, public extract::HwpHost, public extract::ConversionHost {
  public:
    explicit PyExtractHost(py::object self) : self_(std::move(self)) {}
    ~PyExtractHost() override;

    std::optional<std::string> normalize_path(const std::string &path) override;
    extract::PdfPages extract_pdf_documents(const std::string &path, const std::string &pkg, bool docling) override;
    extract::HostText extract_pdf_text(const std::string &path, const std::string &pkg) override;
    extract::ConverterOutput convert_markdown(const std::string &path) override;
    std::optional<std::string> extract_from_doc(const std::string &path) override;
    bool libreoffice_manager_available() override;
    extract::TableOutcome process_excel_chunks(const std::string &path) override;
    extract::TableOutcome process_csv_chunks(const std::string &path) override;

    // HWP chain
    std::string utils_file() override;
    std::string python_path_head() override;
    std::optional<common::Value> venv_path_setting() override;
    std::string clean_hwp_text(const std::string &text) override;
    extract::HwpFunctionText extract_from_hwp_hwp2txt(const std::string &path) override;
    std::optional<std::string> extract_from_hwp_hwp2html(const std::string &path) override;
    void count(const std::string &counter) override;
    common::Value hwp_stats() override;

    // conversion routes
    std::shared_ptr<extract::ConverterHandle> libreoffice_manager(bool force_init) override {
        return converter_handle_of(self_, force_init);
    }

  private:
    DocumentProcessor &processor();
    std::shared_ptr<DocumentProcessor> processor_;
    extract::TableOutcome table_chunker(const char *method, const std::string &path);
    py::object self_;
};

}  // namespace docmill::bind
