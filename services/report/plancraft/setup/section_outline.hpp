// _load_section_templates as a stage: the loaded template set turned into the
// object's section outline (section_order and subsection_order numbered
// "01", "02" ... in the set's order) and a SectionConfig per subsection. Plain
// C++ over OutlineHost; module/host_python.* implements it over the Python
// instance, the setup tests with fakes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/report/plancraft/base/host_value.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::setup {

// One top-level entry of the set, keys and values as the set holds them.
struct TemplateEntry {
    HostRef key;
    std::string key_text;  // str(key)
    // The key is one of the set's descriptive entries ("name", "description",
    // "category", "_metadata"), which are no sections.
    bool descriptive = false;
    // Its subsections (name, template data) when the value is a dict.
    std::optional<std::vector<std::pair<HostRef, HostRef>>> subsections;
};

class OutlineHost {
  public:
    virtual ~OutlineHost() = default;
    virtual void log(LogLevel level, const std::string &line) = 0;
    // self.load_prompt_templates(self.executive_summary): its entries, nullopt
    // when the answer counts as false.
    virtual std::optional<std::vector<TemplateEntry>> load_templates() = 0;
    // New empty section_order and subsection_order on the object, and an
    // empty outline to fill.
    virtual void start_outline() = 0;
    // section_order[section] = order
    virtual void order_section(const HostRef &section, const std::string &order) = 0;
    // subsection_order[section] = {} and outline[section] = {}
    virtual void open_section(const HostRef &section) = 0;
    // subsection_order[section][name] = order and outline[section][name] =
    // SectionConfig.from_template(title=name, template_data=data)
    virtual void add_subsection(const HostRef &section, const HostRef &name, const HostRef &data,
                                const std::string &order) = 0;
    // The outline filled.
    virtual HostRef outline() = 0;
};

// The outline; ValueError when the set cannot be loaded or yields no section.
HostRef load_section_templates(OutlineHost &host);

// Python's "%02d" of a position.
std::string order_number(size_t position);

}  // namespace plancraft::setup
