/*
 * Finds the section-template file of a requested set, reads it and returns its JSON value without
 * the descriptive entries. load_prompt_templates takes the file name and the verdict on the name
 * from choose_template_file, falls back to the default set where the named one is missing, and
 * passes the parsed value through without_descriptive_entries. The functions share no state, and
 * the loader tells its steps through `log`.
 */
#include "services/report/plancraft/setup/template_files.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/base/document_readers.hpp"

namespace plancraft::setup {

// An absent name and an empty one both mean the default set; "report" gives
// "report_templates.json".
TemplateFileChoice choose_template_file(const std::optional<std::string> &template_name) {
    TemplateFileChoice choice;
    choice.named = template_name && !template_name->empty();
    choice.requested = choice.named ? *template_name : DEFAULT_TEMPLATE_SET;
    choice.file_name = choice.requested + TEMPLATE_FILE_SUFFIX;
    // The explicit length 4 keeps the NUL among the searched characters; a view made from the bare
    // literal would end before it.
    choice.unsafe = choice.requested.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos;
    return choice;
}

// Only the top level is filtered, so a section keeps a "name" of its own.
common::Value without_descriptive_entries(common::Value value) {
    if (!value.is_object()) return value;
    common::Value kept = common::Value::object();
    for (auto &[key, entry] : value.items())
        if (key != "name" && key != "description" && key != "category") kept[key] = std::move(entry);
    return kept;
}

common::Value load_prompt_templates(const std::string &folder, const std::optional<std::string> &template_name,
                                    const LogSink &log) {
    log(LogLevel::debug, "템플릿 디렉토리: " + folder);
    TemplateFileChoice choice = choose_template_file(template_name);
    log(LogLevel::debug,
        choice.named ? "지정된 템플릿 사용: " + choice.requested : std::string("기본 템플릿 사용: simple"));
    std::string path = common::paths::join(folder, choice.file_name);
    log(LogLevel::debug, "템플릿 파일 경로: " + path);
    if (choice.unsafe || !common::paths::exists(path)) {
        log(LogLevel::warning, "요청한 템플릿 파일을 찾을 수 없음: " + path);
        if (choice.requested != DEFAULT_TEMPLATE_SET) {
            log(LogLevel::info, "'" + choice.requested + "' 템플릿이 없어 기본 템플릿(simple)을 사용합니다.");
            // A name marked unsafe can never equal the default one, so its path is always replaced
            // here before anything is read.
            path = common::paths::join(folder, std::string(DEFAULT_TEMPLATE_SET) + TEMPLATE_FILE_SUFFIX);
            log(LogLevel::debug, "기본 템플릿 사용: " + path);
            if (!common::paths::exists(path)) throw common::ValueError("기본 템플릿 파일도 찾을 수 없습니다: " + path);
        }
    }
    common::Value value = without_descriptive_entries(common::loads(read_utf8_text(path)));
    log(LogLevel::debug, "템플릿 로드 완료: " + common::paths::basename(path));
    if (value.is_object()) log(LogLevel::debug, "메타데이터 제외 후 섹션 수: " + std::to_string(value.size()));
    return value;
}

}  // namespace plancraft::setup
