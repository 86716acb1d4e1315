// A short Korean label for the process or worker that is running.
#pragma once

#include <optional>
#include <string>

namespace docmill {

struct ProcessFacts {
    std::optional<std::string> main_process;  // MORVO_MAIN_PROCESS
    std::optional<std::string> worker_type;   // WORKER_TYPE
    std::string thread_name;                  // the calling thread's name
    std::optional<std::string> argv0;         // first program argument, if any
};

std::string get_process_identifier(const ProcessFacts &facts);

}  // namespace docmill
