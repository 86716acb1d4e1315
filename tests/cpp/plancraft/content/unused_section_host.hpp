// The subsection steps' own calls of the generator (content/section_frame_port),
// each failing when it is reached, for fakes that answer only the few calls
// their tests reach; the host values are the fake's to give.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/report/plancraft/content/section_frame_port.hpp"
#include "tests/cpp/plancraft/json_host_values.hpp"

namespace plancraft_json {

// A fake derives from this class and overrides just the calls its test answers; the rest keep
// throwing. A pure virtual call added to SectionHost needs an override here too, or a fake built
// on this class stays abstract until it defines that call itself.
class UnusedSectionCalls : public plancraft::content::SectionHost {
  public:
    using HostRef = plancraft::content::HostRef;

    // Unused converts to whatever type the method returns and throws during that conversion, so
    // the same expression serves HostRef, std::string, std::optional and TemplateFields, and no
    // caller ever gets a value back.
    HostRef error_record(const plancraft::Entries &) override { return Unused(); }
    HostRef process_section_template(const HostRef &, const HostRef &, const HostRef &) override { return Unused(); }
    HostRef get_section_content(const std::string &, const HostRef &) override { return Unused(); }
    HostRef analyze_target_market(const HostRef &) override { return Unused(); }
    HostRef extract_swot_data(const HostRef &) override { return Unused(); }
    HostRef create_swot_matrix_dot(const HostRef &) override { return Unused(); }
    HostRef get_chart_data(const HostRef &, const HostRef &) override { return Unused(); }
    HostRef get_diagram_data(const HostRef &, const HostRef &) override { return Unused(); }
    HostRef get_table_data_with_schema(const HostRef &, const HostRef &, const HostRef &) override { return Unused(); }
    HostRef get_sequence_data(const HostRef &, const HostRef &, const HostRef &) override { return Unused(); }
    HostRef translate_chart_labels(const HostRef &) override { return Unused(); }
    plancraft::content::TemplateFields read_template(const HostRef &) override { return Unused(); }
    std::optional<HostRef> table_schema(const HostRef &) override { return Unused(); }
    HostRef context_view(const HostRef &, const plancraft::content::Entries &) override { return Unused(); }
    std::string cache_folder(const HostRef &) override { return Unused(); }
    std::string llm_provider() override { return Unused(); }
    // A void method has no return value for Unused to convert to, so this one throws directly,
    // with the same exception type and text as the others.
    void call_progress(const HostRef &, const std::vector<HostRef> &) override {
        throw std::logic_error("not used by these tests");
    }
};

}  // namespace plancraft_json
