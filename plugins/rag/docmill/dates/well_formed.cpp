#include "plugins/rag/docmill/dates/well_formed.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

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

// libxml2 counts a namespace name that is no valid URI ("a b", "%zz")
// against namespace well-formedness, while Python's parser (expat) reads such
// documents and the readers here take namespace names as plain strings. Every
// other namespace error (an unbound prefix, an undeclared one, a reserved
// name) still refuses the document.
struct NamespaceErrors {
    bool other = false;  // one that is not about a namespace name's URI syntax
};
thread_local NamespaceErrors *current_errors = nullptr;

#if LIBXML_VERSION >= 21200
using ErrorArg = const xmlError *;
#else
using ErrorArg = xmlErrorPtr;
#endif

void note_error(void *, ErrorArg err) {
    if (!current_errors || !err || err->domain != XML_FROM_NAMESPACE || err->level < XML_ERR_ERROR) return;
    if (err->code != XML_WAR_NS_URI) current_errors->other = true;
}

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
    // Errors reach note_error instead of standard error.
    ctxt->sax->serror = note_error;
    NamespaceErrors ns_errors;
    current_errors = &ns_errors;
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
        ctxt.get(), xml_data.data(), static_cast<int>(xml_data.size()), nullptr, nullptr, PARSE_OPTIONS));
    current_errors = nullptr;
    const bool namespaces_ok = ctxt->nsWellFormed || !ns_errors.other;
    if (!doc || !ctxt->wellFormed || !namespaces_ok) throw common::ValueError(failure_text(ctxt.get()));
}

}  // namespace docmill::dates
