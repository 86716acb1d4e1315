// The vision marker route: an office or HWP document that extraction converted
// to a PDF in the `intelligence` profile goes to the vision page processor,
// with the direct vision route's page phase (direct_vision.hpp); the converted
// PDF and its Redis key are removed on both exits. A failure ends the call
// with an error result after the run's rows and image files were taken back.
#pragma once

#include <string>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/ocr/converted_pdf_cleanup.hpp"
#include "plugins/rag/docmill/processor/ocr/direct_vision.hpp"

namespace docmill::ocr {

// The two files a hand-off marker names: the user's source file name
// (`original_filename`, else the document's base name) and the converted PDF
// (`file_path`; common::KeyError when absent). Other kinds: TypeError.
struct MarkerFiles {
    std::string original_filename;
    std::string converted_pdf_path;
};
MarkerFiles read_marker(const Value &marker, const std::string &file_path);

// The whole route: always a ProcessResult. user_id is the caller's (pages are
// stored and converted under it); owner is the document owner of the results.
Value vision_marker_route(const Value &marker, const std::string &file_path, const Value &user_id,
                          const std::string &owner, const Value &settings, const VisionPorts &ports,
                          const KeyRemover &remove_key = {});

}  // namespace docmill::ocr
