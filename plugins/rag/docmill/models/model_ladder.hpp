// The model-loading ladder shared by the text-embedding and semantic-chunking
// model getters: local cache, then the hub, then both again on the CPU, with
// each family's messages and environment writes. The getters' Python side
// (lock, model slot, settings) wraps it; everything it touches goes through
// LadderPorts so tests can drive it without an interpreter.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "plugins/rag/docmill/models/runtime.hpp"

namespace docmill::models {

enum class ModelFamily { TEXT_EMBEDDING, SEMANTIC_CHUNKING };

// A request to stop the process (KeyboardInterrupt, SystemExit ...) raised by
// a port: it is no error (not a std::exception), so the ladder lets it pass
// wherever the getter's error handling would.
using LadderInterrupt = common::Interrupt;

class LadderPorts {
  public:
    virtual ~LadderPorts() = default;
    // The caller's logger; the ladder writes nothing when there is none.
    virtual bool has_logger() = 0;
    virtual void info(const std::string &text) = 0;
    virtual void warning(const std::string &text) = 0;
    virtual void error(const std::string &text) = 0;
    virtual void set_env(const std::string &name, const std::string &value) = 0;
    virtual std::optional<std::string> get_env(const std::string &name) = 0;
    virtual RuntimeSeams seams() = 0;
    // get_local_model_path(model_id, MODEL_CACHE_DIR, offline_mode=true)
    virtual std::string local_model_path(const std::string &model_id) = 0;
    // Builds the model and puts it in the getter's slot.
    virtual void construct_into_slot(const ConstructionParams &params) = 0;
    virtual void clear_slot() = 0;
    // The error's own message (str(error) for one raised in Python).
    virtual std::string error_text(const std::exception &e) { return e.what(); }
};

// Steps from the cache folder to the end of the CPU fallback. Returns normally
// whether or not a model was built (the slot tells); only interrupts escape.
void run_model_ladder(ModelFamily family, const std::string &model_id, bool cpu_forced, const std::string &cache_dir,
                      LadderPorts &ports);

// The CPU switch: the argument when it is truthy, else the setting; text counts
// as true when lower-cased it is "true", "yes", "1" or "on".
struct SwitchValue {
    bool is_text = false;
    std::string text;
    bool truth = false;  // Python truth of a value that is not text
};
bool cpu_switch(const SwitchValue &argument, const SwitchValue &setting);

}  // namespace docmill::models
