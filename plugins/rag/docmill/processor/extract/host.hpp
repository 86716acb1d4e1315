// The collaborators of text extraction, behind one interface: the host's
// `utils` readers, the processor's own methods, the chunking engine, settings,
// the logger, the file loaders and the conversion routes. The module binding
// implements it over Python and the C++ parts; tests drive the routes with
// doubles.
//
// Errors: a collaborator reports an ordinary failure by throwing a
// std::exception whose what() is the failure's text (a decoding failure as
// common::UnicodeDecodeError). Anything else it throws, such as a host
// interrupt, is not a std::exception and passes every guard of the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/extract/extract_result.hpp"

namespace docmill::extract {

// The caller's `settings` map as extraction reads it: only whether it was given
// (not None, not empty) and the two keys a route reads for the file itself.
struct CallerSettings {
    bool given = false;
    std::optional<common::Value> rag_mode;
    std::optional<common::Value> pdf_backend;
};

// The working values of one extract_text call, computed once at the entry.
struct Context {
    std::string file_path;  // exactly as the caller passed it
    CallerSettings settings;
    std::string normalized_path;
    std::string file_display_name;
    std::string ext;  // lower case, leading dot; "" when none
    int64_t file_size = 0;
    common::Value semantic_chunker = false;
    common::Value chunking_strategy = "default";
    common::Value force_pdf_conversion = "fast";
};

// A text a host reader returned: none, a string, or another kind of value.
struct HostText {
    std::optional<std::string> text;
    HostRef other;  // set when the value was neither None nor a string
};

// The documents mode of the PDF reader: the value, and its length when it is a
// non-empty list (0 otherwise).
struct PdfPages {
    HostRef value;
    size_t count = 0;
};

// convert_markdown's result, judged: usable when it was a non-empty map holding
// non-empty "content".
struct ConverterOutput {
    bool usable = false;
    std::string content;
    std::variant<common::Value, HostRef> meta = common::Value::object();
};

// A spreadsheet or CSV chunker's result.
struct TableOutcome {
    HostRef value;
    bool truthy = false;
    std::string type_name = "NoneType";
};

struct LoadedDocument {
    std::string page_content;
};

class Host {
  public:
    virtual ~Host() = default;

    // ---- logger (defaults write through docmill::logger()) -------------------
    virtual void info(const std::string &message);
    virtual void warning(const std::string &message);
    virtual void error(const std::string &message);

    // ---- settings, environment, platform ---------------------------------------
    virtual common::Value rag_settings();  // get_rag_settings()
    virtual std::optional<std::string> env(const std::string &name);
    virtual bool is_windows();  // sys.platform begins with "win"

    // ---- the host module `utils` -------------------------------------------
    // normalize_path: nullopt for a false result.
    virtual std::optional<std::string> normalize_path(const std::string &path) = 0;
    virtual PdfPages extract_pdf_documents(const std::string &path, const std::string &pkg, bool docling_mode) = 0;
    virtual HostText extract_pdf_text(const std::string &path, const std::string &pkg) = 0;
    virtual ConverterOutput convert_markdown(const std::string &path) = 0;
    // extract_from_doc: nullopt for None or "".
    virtual std::optional<std::string> extract_from_doc(const std::string &path) = 0;

    // ---- the processor ---------------------------------------------------
    // Whether get_libreoffice_manager() (no argument) gives a manager.
    virtual bool libreoffice_manager_available() = 0;
    virtual TableOutcome process_excel_chunks(const std::string &path) = 0;
    virtual TableOutcome process_csv_chunks(const std::string &path) = 0;

    // ---- chunking engine ----------------------------------------------------
    // split_text(text, ext, page_texts=..., chunking_strategy=...): ChunkRecord maps.
    // Default: the chunking engine itself.
    virtual std::vector<common::Value> split_text(const std::string &text, const std::string &ext,
                                                  const std::vector<std::string> *page_texts,
                                                  const std::string &chunking_strategy);

    // ---- document loaders (the real file readers by default) -----------------
    virtual std::vector<LoadedDocument> load_text(const std::string &path, const std::string &encoding);
    virtual std::vector<LoadedDocument> load_text_detecting(const std::string &path, const std::string &encoding);
    virtual std::vector<LoadedDocument> load_docx(const std::string &path);
    virtual std::vector<LoadedDocument> load_slides(const std::string &path);
    virtual std::vector<LoadedDocument> load_spreadsheet(const std::string &path);
    // The whole file as bytes (source-code route).
    virtual std::string read_bytes(const std::string &path);

    // ---- routes that convert to PDF or read HWP documents ------------------
    // Default: whatever set_conversion_routes() installed; give up without one.
    virtual RouteOutcome forced_pdf_conversion(const Context &ctx);
    virtual RouteOutcome hwp(const Context &ctx);
    virtual RouteOutcome office_handoff(const Context &ctx);
};

// The routes of forced conversion to PDF, HWP documents and the office hand-off
// live with the office converter; they plug in here once, at module load.
using ConversionRoute = std::function<RouteOutcome(const Context &, Host &)>;
struct ConversionRoutes {
    ConversionRoute forced_pdf_conversion;
    ConversionRoute hwp;
    ConversionRoute office_handoff;
};
void set_conversion_routes(ConversionRoutes routes);

}  // namespace docmill::extract
