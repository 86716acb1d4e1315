// The job's templates and the order maps every later stage and the document
// writers work from.
#include <cstdio>
#include <set>

#include "common/errors.hpp"
#include "services/report/plancraft/pipeline/job_stages.hpp"

namespace plancraft::pipeline {

namespace {

// Turns the loaded templates into three host maps: section numbers, subsection numbers and
// subsection configs. load_job_templates walks the sections in the order the host yields them and
// numbers them with two-digit texts.
std::string order_text(int index) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", index);
    return buf;
}

}  // namespace

void load_job_templates(JobHost &host, const JobArgs &args) {
    HostRef raw = host.load_prompt_templates(args.executive_summary_value, args.template_value);
    if (!host.truthy(raw)) {
        host.log(LogLevel::error, "템플릿 로드 실패");
        throw common::ValueError("템플릿 로드 실패");
    }
    HostRef templates = host.new_map(), section_order = host.new_map(), subsection_order = host.new_map();
    // Handed over while still empty and filled below through the same references, so the generator
    // has to hold these very maps to see the entries.
    host.set_outline(templates, section_order, subsection_order);

    static const std::set<std::string> reserved = {"name", "description", "category", "_metadata"};
    int section_idx = 0;
    for (const auto &[section, subsections] : host.items(raw)) {
        std::string section_name = host.text_of(section);
        if (host.is_text(section) && reserved.count(section_name)) continue;
        // Counted after the reserved keys are skipped, so they leave no gap: "name", "A", "B"
        // gives A "01" and B "02".
        host.set_item(section_order, section, host.text(order_text(++section_idx)));
        // Such a section keeps its number in section_order but has no entry in the other two maps.
        if (!host.is_map(subsections)) {
            host.log(LogLevel::error, "잘못된 하위 섹션 형식: " + section_name);
            continue;
        }
        HostRef orders = host.new_map(), configs = host.new_map();
        host.set_item(subsection_order, section, orders);
        host.set_item(templates, section, configs);
        // Restarts for each section, so a subsection number is unique only within its section.
        int subsection_idx = 0;
        for (const auto &[subsection, data] : host.items(subsections)) {
            host.set_item(orders, subsection, host.text(order_text(++subsection_idx)));
            host.set_item(configs, subsection, host.section_config(subsection, data));
        }
    }
}

}  // namespace plancraft::pipeline
