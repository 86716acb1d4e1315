// The routes of text extraction, each entered from the dispatch of
// extract_text with the call's working values.
#pragma once

#include <string>
#include <vector>

#include "plugins/rag/docmill/processor/extract/extract_result.hpp"
#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace docmill::extract {

// The processing mode and PDF back end for the file itself: from the caller's
// settings when given, else from fresh settings.
common::Value rag_mode_for_file(const Context &ctx, Host &host);
std::string pdf_backend_for_file(const Context &ctx, Host &host);

// PDF files: hand-off markers in the vision and OCR modes, else the host's reader.
ExtractResult pdf_route(const Context &ctx, Host &host);

// Source files: an encoding ladder, a detecting loader, then lenient bytes.
ExtractResult source_code_route(const Context &ctx, Host &host);
// The direct-reading encodings of the source-code route, in order.
const std::vector<std::string> &source_code_encodings();

// Office documents, slide decks, spreadsheets and everything that reaches the
// converter: the converter step (gives up with nullopt) ...
RouteOutcome converter_step(const Context &ctx, Host &host);
// ... then the paged slide-deck step and the document chain, which end the call.
ExtractResult office_routes(const Context &ctx, Host &host);

// Plain text and markup: the text loader over an encoding ladder, chunk texts
// joined again. Runs inside the document chain's guard.
ExtractResult plain_text_route(const Context &ctx, Host &host);
std::vector<std::string> plain_text_encodings(bool windows);

// Helpers shared by the routes.
std::string strategy_text(const Context &ctx);
std::string join_documents(const std::vector<LoadedDocument> &docs);

}  // namespace docmill::extract
