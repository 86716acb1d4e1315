// A scripted Host for the route tests: records every log line and collaborator
// call; each collaborator's behaviour is a replaceable function.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/extract_text.hpp"
#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace extract_test {

using common::Value;
using namespace docmill::extract;

// Lets a test put a Value behind the opaque HostValue handle and read it back later with
// value_of().
struct FakeValue : HostValue {
    explicit FakeValue(Value v) : value(std::move(v)) {}
    Value value;
};
inline HostRef host_value(Value v) { return std::make_shared<FakeValue>(std::move(v)); }
// A null handle or one of another type gives a placeholder string, because dynamic_cast yields
// null in both cases. A test then fails on a readable mismatch instead of crashing.
inline Value value_of(const HostRef &ref) {
    auto *fv = dynamic_cast<const FakeValue *>(ref.get());
    return fv ? fv->value : Value("<not a fake value>");
}

// Thrown by a collaborator to stand for a host interrupt: not a std::exception.
struct FakeInterrupt {};

// One record per blank-line-separated paragraph that is not only whitespace.
inline std::vector<Value> paragraph_split(const std::string &text) {
    // For example "a\n\n  \n\nb" splits into three parts and gives two records. Each record claims
    // page 1 of 1, whatever the text.
    std::vector<Value> out;
    for (const auto &part : common::text::split(text, "\n\n")) {
        auto stripped = common::text::strip(part);
        if (stripped.empty()) continue;
        out.push_back(Value{{"text", std::string(stripped)}, {"page", 1}, {"total_pages", 1}});
    }
    return out;
}

// Collaborator overrides note their call first and then run the matching function, so a call that
// throws still appears in calls. Log lines and calls are kept in two separate lists, each in
// order, so the order between a log line and a call cannot be checked. env(), is_windows() and
// normalize_path() leave no entry.
class FakeHost : public Host {
  public:
    std::vector<std::string> log;
    std::vector<std::string> calls;
    // What rag_settings() hands out; change it before the run to steer the route.
    Value settings = Value{{"semantic_chunker", false},
                           {"chunking_strategy", "default"},
                           {"force_pdf_conversion", false},
                           {"rag_mode", "fast"},
                           {"pdf_backend", "pymupdf"}};
    std::map<std::string, std::string> environment;
    bool windows = false;
    bool manager = false;

    // Leaves the path as it is; a test can return nullopt instead to play a path without a
    // normalised form.
    std::function<std::optional<std::string>(const std::string &)> normalize = [](const std::string &p) {
        return std::optional<std::string>(p);
    };
    // By default the PDF yields an empty document list and a count of zero.
    std::function<PdfPages(const std::string &, const std::string &, bool)> pdf_documents =
        [](const std::string &, const std::string &, bool) {
            return PdfPages{host_value(Value::array()), 0};
        };
    std::function<HostText(const std::string &, const std::string &)> pdf_text = [](const std::string &,
                                                                                    const std::string &) {
        return HostText{std::string("pdf text"), nullptr};
    };
    std::function<ConverterOutput(const std::string &)> converter = [](const std::string &) {
        return ConverterOutput{};
    };
    // Two paragraphs, so the default splitter turns this text into two records.
    std::function<std::optional<std::string>(const std::string &)> doc_text = [](const std::string &) {
        return std::optional<std::string>("doc paragraph one\n\ndoc paragraph two");
    };
    std::function<TableOutcome(const std::string &)> excel_chunks = [](const std::string &) { return TableOutcome{}; };
    std::function<TableOutcome(const std::string &)> csv_chunks = [](const std::string &) { return TableOutcome{}; };
    std::function<std::vector<Value>(const std::string &)> splitter = paragraph_split;
    std::function<std::vector<LoadedDocument>(const std::string &)> slides;  // unset: the real loader
    std::function<std::vector<LoadedDocument>(const std::string &, const std::string &)> text_loader;  // unset: real
    // Left unset, each of these routes returns nullopt, meaning it produced no outcome.
    std::function<RouteOutcome(const Context &)> forced, hwp_route, handoff;

    void info(const std::string &m) override { log.push_back("INFO: " + m); }
    void warning(const std::string &m) override { log.push_back("WARNING: " + m); }
    void error(const std::string &m) override { log.push_back("ERROR: " + m); }

    Value rag_settings() override {
        calls.push_back("rag_settings");
        return settings;
    }
    std::optional<std::string> env(const std::string &name) override {
        auto it = environment.find(name);
        // A name missing from the map is nullopt, which differs from a variable set to an empty
        // string.
        return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool is_windows() override { return windows; }

    std::optional<std::string> normalize_path(const std::string &path) override { return normalize(path); }
    PdfPages extract_pdf_documents(const std::string &path, const std::string &pkg, bool docling) override {
        // With "pymupdf" and docling set the entry reads "pdf_documents(pymupdf,
        // docling_mode=normal)", otherwise "pdf_documents(pymupdf)". The path is not part of it.
        calls.push_back("pdf_documents(" + pkg + (docling ? ", docling_mode=normal)" : ")"));
        return pdf_documents(path, pkg, docling);
    }
    HostText extract_pdf_text(const std::string &path, const std::string &pkg) override {
        calls.push_back("pdf_text(" + pkg + ")");
        return pdf_text(path, pkg);
    }
    ConverterOutput convert_markdown(const std::string &path) override {
        calls.push_back("convert_markdown");
        return converter(path);
    }
    std::optional<std::string> extract_from_doc(const std::string &path) override {
        calls.push_back("extract_from_doc");
        return doc_text(path);
    }
    bool libreoffice_manager_available() override {
        // The recorded name differs from the method's, as it does for the two chunk methods below;
        // called() needs the recorded spelling.
        calls.push_back("get_libreoffice_manager");
        return manager;
    }
    TableOutcome process_excel_chunks(const std::string &path) override {
        calls.push_back("_process_excel_chunks");
        return excel_chunks(path);
    }
    TableOutcome process_csv_chunks(const std::string &path) override {
        calls.push_back("_process_csv_chunks");
        return csv_chunks(path);
    }
    std::vector<Value> split_text(const std::string &text, const std::string &ext,
                                  const std::vector<std::string> *page_texts, const std::string &strategy) override {
        // For ext "pdf", strategy "default" and three page texts the entry is "split(pdf, default,
        // pages=3)". A null pointer drops the pages part, while an empty list gives pages=0.
        calls.push_back("split(" + ext + ", " + strategy +
                        (page_texts ? ", pages=" + std::to_string(page_texts->size()) : "") + ")");
        // The page texts affect only the entry above; the replaceable splitter sees the text
        // alone.
        return splitter(text);
    }
    std::vector<LoadedDocument> load_slides(const std::string &path) override {
        calls.push_back("load_slides");
        // The qualified Host:: call runs the base class loader. An unqualified call would dispatch
        // back to this override and recurse without end.
        return slides ? slides(path) : Host::load_slides(path);
    }
    std::vector<LoadedDocument> load_text(const std::string &path, const std::string &encoding) override {
        calls.push_back("load_text(" + encoding + ")");
        return text_loader ? text_loader(path, encoding) : Host::load_text(path, encoding);
    }
    std::vector<LoadedDocument> load_docx(const std::string &path) override {
        calls.push_back("load_docx");
        // There is no replaceable function for this loader or the spreadsheet one: the call is
        // recorded and the base class reads the actual file.
        return Host::load_docx(path);
    }
    std::vector<LoadedDocument> load_spreadsheet(const std::string &path) override {
        calls.push_back("load_spreadsheet");
        return Host::load_spreadsheet(path);
    }
    RouteOutcome forced_pdf_conversion(const Context &ctx) override {
        calls.push_back("forced_pdf_conversion");
        return forced ? forced(ctx) : std::nullopt;
    }
    RouteOutcome hwp(const Context &ctx) override {
        calls.push_back("hwp");
        return hwp_route ? hwp_route(ctx) : std::nullopt;
    }
    RouteOutcome office_handoff(const Context &ctx) override {
        calls.push_back("office_handoff");
        return handoff ? handoff(ctx) : std::nullopt;
    }

    // Compares whole lines including the level, so search for "INFO: text" and not just "text".
    bool logged(const std::string &line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    bool called(const std::string &call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
    // The log lines after the entry's own ("Extracting text from ...", "FORCE_PDF_CONVERSION: ...").
    std::vector<std::string> route_log() const {
        std::vector<std::string> out;
        bool after = false;
        for (const auto &l : log) {
            // Tested before the marker check, so the marker line itself is left out. If the marker
            // is never logged the result is empty, which looks the same as a route that logged
            // nothing.
            if (after) out.push_back(l);
            if (common::text::starts_with(l, "INFO: FORCE_PDF_CONVERSION: ")) after = true;
        }
        return out;
    }
};

// The host keeps its log and calls between runs, so use a new FakeHost when a test needs clean
// lists.
inline ExtractResult run(FakeHost &host, const std::string &path, CallerSettings settings = {}) {
    return extract_text(host, path, settings);
}

inline std::string text_of(const ExtractResult &r) {
    // get_if gives null when the result holds another alternative, so the caller gets a
    // placeholder to compare instead of a std::bad_variant_access.
    auto *t = std::get_if<TextResult>(&r);
    return t ? t->text : std::string("<not text>");
}

}  // namespace extract_test
