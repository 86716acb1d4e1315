// The text of an existing report file, as the section splitter takes it:
// PDF page texts, top-level DOCX body paragraphs, or a UTF-8 text file.
// Failures are thrown as common's error kinds with the operating system's or
// the reader's message; nothing is written.
#pragma once

#include <string>

namespace plancraft {

// Each page's text followed by one "\n" (a page without text gives a lone "\n").
std::string read_pdf_text(const std::string &path);

// Each top-level paragraph of the document body followed by one "\n"; text in
// tables, headers and footers is not read. The archive's entry caps apply and
// XML entities are not expanded.
std::string read_docx_text(const std::string &path);

// The whole file decoded as strict UTF-8 with "\r\n" and "\r" read as "\n";
// a byte-order mark stays as the first character.
std::string read_utf8_text(const std::string &path);

// The reader of a report file by its extension (the last component's text
// from its last dot, lower-cased; leading dots alone start none): ".pdf",
// ".hwp", ".docx" or ".doc", ".txt". A missing file is NotFoundError, any
// other extension ValueError, each with the message the parser logs.
enum class DocumentReader { pdf, hwp, docx, text };
DocumentReader choose_document_reader(const std::string &path);

}  // namespace plancraft
