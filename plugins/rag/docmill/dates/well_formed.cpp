#include "plugins/rag/docmill/dates/well_formed.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::dates {

namespace {

// No network, no entity substitution, no external DTD: the document is judged
// on its own bytes. Messages stay in the context rather than on standard error.
constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct ContextFree {
    void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
    void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};

std::string failure_text(xmlParserCtxtPtr ctxt) {
    const xmlError *err = xmlCtxtGetLastError(ctxt);
    if (!err || !err->message) return "XML parse error: no element found";
    // Some messages run over two lines (the bytes that are not UTF-8); a log line is one.
    std::string message = common::text::replace_all(std::string(common::text::strip(err->message)), "\n", " ");
    return "XML parse error: " + message + " (line " + std::to_string(err->line) + ", column " +
           std::to_string(err->int2) + ")";
}

}  // namespace

void check_well_formed(std::string_view xml_data) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (xml_data.size() > static_cast<size_t>(INT_MAX)) throw common::ValueError("XML parse error: document too large");
    std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw common::ValueError("XML parse error: out of memory");
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
        ctxt.get(), xml_data.data(), static_cast<int>(xml_data.size()), nullptr, nullptr, PARSE_OPTIONS));
    if (!doc || !ctxt->wellFormed || !ctxt->nsWellFormed) throw common::ValueError(failure_text(ctxt.get()));
}

}  // namespace docmill::dates
