// The document loaders of text extraction: whole-file reads, text loaders with
// a named encoding (with or without detection), and the DOCX, slide-deck and
// spreadsheet loaders over the office archives. Each returns documents whose
// text is `page_content`; failures are exceptions with Python's message texts
// (common::OSError, common::UnicodeDecodeError, common::ValueError,
// common::RuntimeError).
#pragma once

#include <string>
#include <vector>

#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace docmill::extract {

// The file's bytes. Only a regular file is read: a folder, a pipe or a device
// is refused with an OSError, so a read never blocks on a special file.
std::string read_file_bytes(const std::string &path);

// The file read in text mode with one encoding, strict, line ends translated:
// one document. A decoding failure is a UnicodeDecodeError.
std::vector<LoadedDocument> load_text_file(const std::string &path, const std::string &encoding);

// As load_text_file; when `encoding` cannot decode the file, the encoding the
// detector finds is tried. RuntimeError("Error loading <path>") when that fails too.
std::vector<LoadedDocument> load_text_file_detecting(const std::string &path, const std::string &encoding);

// A DOCX document: one document holding every paragraph, one per line (table
// cells and text boxes included, in document order).
std::vector<LoadedDocument> load_docx_file(const std::string &path);

// A PPTX slide deck: one document per slide, in presentation order, holding the
// slide's paragraphs one per line. A legacy ".ppt" deck (a compound file) is
// read by its own loader.
std::vector<LoadedDocument> load_pptx_file(const std::string &path);

// An XLSX workbook: one document per sheet in workbook order; rows one per
// line, cells separated by tabs. A legacy ".xls" workbook (a compound file) is
// read by its own loader.
std::vector<LoadedDocument> load_xlsx_file(const std::string &path);

}  // namespace docmill::extract
