#include "services/report/plancraft/setup/template_files.hpp"

namespace plancraft::setup {

TemplateFileChoice choose_template_file(const std::optional<std::string> &template_name) {
    TemplateFileChoice choice;
    choice.named = template_name && !template_name->empty();
    choice.requested = choice.named ? *template_name : DEFAULT_TEMPLATE_SET;
    choice.file_name = choice.requested + TEMPLATE_FILE_SUFFIX;
    choice.unsafe = choice.requested.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos;
    return choice;
}

common::Value without_descriptive_entries(common::Value value) {
    if (!value.is_object()) return value;
    common::Value kept = common::Value::object();
    for (auto &[key, entry] : value.items())
        if (key != "name" && key != "description" && key != "category") kept[key] = std::move(entry);
    return kept;
}

}  // namespace plancraft::setup
