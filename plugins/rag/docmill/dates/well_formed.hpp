// Whether the bytes of a package part are a well-formed, namespace-well-formed
// XML 1.0 document, as a conforming parser (libxml2) judges it: encoding by
// byte-order mark or declaration, UTF-8 otherwise. The readers beside it take
// the document from pugixml, which lets many malformed documents through; this
// check comes first so none of them yields a date.
#pragma once

#include <string_view>

namespace docmill::dates {

// Throws common::ValueError("XML parse error: <the parser's message> (line L,
// column C)") for a document that is not well formed. Nothing is fetched:
// neither the network nor any external entity or DTD, and no entity is
// expanded. Thread-safe.
void check_well_formed(std::string_view xml_data);

}  // namespace docmill::dates
