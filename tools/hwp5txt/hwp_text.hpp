// Text of HWP 5.0 documents (compound file, record streams) and HWPX documents
// (ZIP of XML sections): paragraphs in document order, table cells included,
// one paragraph per line.
#pragma once

#include <cstddef>
#include <string>

namespace hwp5txt {

struct Limits {
    size_t max_section_bytes = size_t{32} << 20;  // one section, inflated
    size_t max_total_bytes = size_t{128} << 20;   // all sections, inflated
};

// Throws common::ValueError for a damaged, encrypted or unknown document and
// common::OSError when it cannot be read.
std::string hwp_text(const std::string &path, Limits limits = {});
std::string hwpx_text(const std::string &path, Limits limits = {});
// Chooses the reader by the file's first bytes.
std::string document_text(const std::string &path, Limits limits = {});

}  // namespace hwp5txt
