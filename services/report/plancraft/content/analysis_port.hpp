// What the business analyses need of the generator beyond the section
// writer's port (content/section_writer_port.hpp, which gives them the
// logger, Python's readings of host values and the awaited calls of the
// generator's methods): the host configuration, the pauses, the job's
// progress callback, console lines and optional members. module/host_analysis.*
// implements it over the Python instance; every await runs on the caller's
// loop while the analysis waits on its worker thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/report/plancraft/content/section_writer_port.hpp"

namespace plancraft::content {

class AnalysisHost {
  public:
    virtual ~AnalysisHost() = default;

    // load_config().get("USE_LLM", "openai") of the package, as stored.
    virtual HostRef configured_llm() = 0;
    // await asyncio.sleep(seconds), the function looked up at the call.
    virtual void pause(double seconds) = 0;
    // callback(*args) on the loop's thread, its result awaited there when it
    // is awaitable; what it returns is dropped and what it raises propagates.
    virtual void report(const HostRef &callback, const std::vector<HostRef> &args) = 0;
    // print(line) into whatever sys.stdout is.
    virtual void print(const std::string &line) = 0;
    // getattr(self, "cache_paths"): nullopt when the generator has none.
    virtual std::optional<HostRef> cache_paths() = 0;
};

// provider == "ollama"
bool is_exact_ollama(WriterHost &w, const HostRef &provider);

}  // namespace plancraft::content
