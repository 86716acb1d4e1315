// Page previews of a saved slide deck or word-processor report, and the table
// of contents a report document can write: both optional extras that log
// their failures and never raise them.
#pragma once

#include <string>
#include <vector>

#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

// _generate_preview_images: one "preview/<image name>" per page image the
// converter made in the `preview` folder beside the document.
std::vector<std::string> generate_preview_images(cache::ReportObject &report, Converter &converter,
                                                 const std::string &document_path);

// create_table_of_contents: heading "목 차", a borderless table of the
// outline's sections and subsections, then a page break.
void create_table_of_contents(cache::ReportObject &report, ReportDocument &doc);

}  // namespace plancraft::output
