// Image and text vectors of the loaded CLIP model: fetch the model bundle,
// run the tower, scale to unit length; every failure ends in no vector after
// one console line and one record for the host's database log. What the
// operations touch of the host goes through ClipVectorPorts.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/models/clip_ladder.hpp"

namespace docmill::models {

struct FetchedBundle {
    enum class State { NONE, INCOMPLETE, READY } state = State::NONE;
    ClipPair pair;  // when READY
};

class ClipVectorPorts {
  public:
    virtual ~ClipVectorPorts() = default;
    // get_image_embedding_model() and the bundle's model and processor.
    virtual FetchedBundle fetch_bundle() = 0;
    virtual void error(const std::string &text) = 0;
    // Sends the record to the host's database log; throws when that fails.
    virtual void log_to_db(const common::Value &record) = 0;
    virtual std::string kind_of(const std::exception &e) { return error_kind_name(e); }
    virtual std::string text_of(const std::exception &e) { return e.what(); }
    // The failure's description: the host's own trace for a host error.
    virtual std::string stack_of(const std::exception &e, const std::string &where) {
        return failure_stack(where, kind_of(e), text_of(e));
    }
    virtual int threads();
};

// Unit-length vectors, or nullopt after the failure has been reported. Only
// interrupts (common::Interrupt) escape.
std::optional<std::vector<double>> image_text_vector(const std::string &description, ClipVectorPorts &ports);
std::optional<std::vector<double>> image_file_vector(const std::string &path, ClipVectorPorts &ports);

}  // namespace docmill::models
