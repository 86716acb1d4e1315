/*
 * Loads the system message for a message type and appends the format rules the user wrote into the
 * executive summary. The config file is consulted first, because it decides whether an ollama
 * variant of the message file is preferred. Then the file is chosen and read, and the rules are
 * added last. Problems are reported through log_error and an empty string, so a caller has to
 * treat "" as no message.
 */
#include "services/report/plancraft/setup/system_messages.hpp"

#include <filesystem>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"

namespace plancraft::setup {

namespace {

namespace text = common::text;

const std::string MARKER = "# prompt:";
const std::string RULES_HEADING = "\n\n[중요] 사용자가 지정한 다음 형식 규칙을 반드시 준수하세요:\n";

// The error_code overload makes a failed status query count as no file instead of throwing.
bool is_file(const std::string &path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// The rules run from the first marker to the next line that starts with "#". For "#
// prompt:\nA\nB\n# Intro" the result is "A\nB". The marker is matched exactly, including case, and
// need not begin a line.
std::string extract_user_global_prompt(std::string_view summary) {
    size_t at = summary.find(MARKER);
    if (at == std::string_view::npos) return "";
    std::string_view rules = text::strip(summary.substr(at + MARKER.size()));
    size_t next = rules.find("\n#");
    if (next != std::string_view::npos) rules = text::strip(rules.substr(0, next));
    return std::string(rules);
}

bool ollama_variant_wanted(const std::string &config_file) {
    try {
        if (!is_file(config_file)) return false;
        std::string content = read_utf8_text(config_file);
        // The value must stand in double quotes right after the equals sign. Only the first match
        // counts, so a later export of the same variable has no effect.
        static const common::regex::Regex pattern(R"re(export\s+USE_LLM="([^"]*)")re");
        auto m = pattern.search(content);
        if (!m) return false;
        std::string provider = m->group(1).value_or("");
        return !provider.empty() && text::lower(provider) == "ollama";
    } catch (const std::exception &) {
        return false;  // an unreadable setting leaves the plain messages in use
    }
}

std::string load_system_message(const std::string &config_dir, const std::string &config_file,
                                const std::string &message_type, const SummaryState &summary,
                                const std::function<void(const std::string &)> &log_error) {
    bool ollama = ollama_variant_wanted(config_file);
    try {
        // the type names a file of this folder and nothing beyond it
        if (message_type.find('/') != std::string::npos || message_type.find('\0') != std::string::npos) {
            throw common::ValueError("잘못된 메시지 종류: " + message_type);
        }
        std::string plain = common::paths::join(config_dir, message_type + "_system_message.txt");
        std::string chosen = plain;
        if (ollama) {
            std::string variant = common::paths::join(config_dir, message_type + "_system_message_ollama.txt");
            // The variant is optional: without it the plain file is used and nothing is logged.
            if (is_file(variant)) chosen = variant;
        }
        if (!is_file(chosen)) {
            log_error("시스템 메시지 파일을 찾을 수 없음: " + chosen);
            return "";
        }
        std::string message(text::strip(read_utf8_text(chosen)));
        const SummaryState &s = summary;
        if (s.present) {
            // Throwing here drops the message already read, rather than returning it without the
            // user's rules.
            if (!s.text) throw common::TypeError("argument 'executive_summary' must be str, not " + s.kind);
            std::string rules = extract_user_global_prompt(*s.text);
            // Without rules the heading is left out too, so the message is just the file's trimmed
            // text.
            if (!rules.empty()) message += RULES_HEADING + rules;
        }
        return message;
    } catch (const std::exception &e) {
        log_error(std::string("시스템 메시지 로드 실패: ") + e.what());
        return "";
    }
}

}  // namespace plancraft::setup
