/*
 * Walks the loaded template set once and has the host build the outline, numbering sections and
 * subsections on the way; a failed load throws before start_outline, so the host is not told to
 * reset.
 */
#include "services/report/plancraft/setup/section_outline.hpp"

#include <cstdio>

#include "common/errors.hpp"

namespace plancraft::setup {

std::string order_number(size_t position) {
    // Two is a minimum width: 7 gives "07", 100 gives "100".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02zu", position);
    return buf;
}

HostRef load_section_templates(OutlineHost &host) {
    std::optional<std::vector<TemplateEntry>> entries = host.load_templates();
    if (!entries) throw common::ValueError("템플릿을 로드할 수 없습니다.");
    host.start_outline();
    size_t sections = 0, opened = 0;
    for (const TemplateEntry &entry : *entries) {
        if (entry.descriptive) continue;
        // Numbered before the shape check, so a malformed section uses up its number: if the
        // second of three is malformed, the third is still "03".
        host.order_section(entry.key, order_number(++sections));
        if (!entry.subsections) {
            host.log(LogLevel::error, "잘못된 하위 섹션 형식: " + entry.key_text);
            continue;
        }
        host.open_section(entry.key);
        ++opened;
        size_t position = 0;
        for (const auto &[name, data] : *entry.subsections)
            host.add_subsection(entry.key, name, data, order_number(++position));
    }
    // A section with an empty subsection dict counts as opened; a set holding only malformed
    // sections does not pass.
    if (sections == 0 || opened == 0) throw common::ValueError("섹션 순서 정보가 설정되지 않았습니다.");
    return host.outline();
}

}  // namespace plancraft::setup
