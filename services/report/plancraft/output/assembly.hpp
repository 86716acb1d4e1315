// Assembly of a finished report job: the writer object chosen by its class,
// the title, the refreshed executive summary and the one writer method run.
#pragma once

#include <optional>
#include <string>

#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

struct AssemblyArgs {
    HostRef sections;
    HostRef business_info;  // a host None when not given
    HostRef cache_paths;
};

// create_document. A failure is logged ("\n[ERROR] 문서 생성 실패: ..."), its
// trace printed, and raised again unchanged.
void create_document(cache::ReportObject &report, ReportDocument &doc, const AssemblyArgs &args);

// _get_service_name: a value of business_info as stored, or the first line of
// the business overview cut to 20 characters, or nothing. An error is logged
// and gives nothing.
struct ServiceName {
    std::optional<HostRef> stored;
    std::optional<std::string> text;
};
ServiceName get_service_name(cache::ReportObject &report, ReportDocument &doc, const HostRef &sections,
                             const HostRef &business_info);

}  // namespace plancraft::output
