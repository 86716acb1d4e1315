// DocumentProcessor: the process-wide processor object and the state every
// ingestion, extraction, scoring and search operation shares with it: the
// settings snapshot, the score weights, the HWP counters and the image limits.
//
// State and threads
//   The settings-fed fields and the image limits live in one immutable
//   ProcessorSnapshot. Initialisation, reload and every field write build a new
//   snapshot and swap it in whole, so a reader holding `snapshot()` never sees a
//   half-replaced one. The weights map is swapped the same way; the HWP counters
//   are atomics. Initialisation and reload are serialised by their own mutex;
//   callers from Python must release the GIL before calling either (the
//   settings builder writes os.environ and so takes the GIL itself).
//
// The Python face (module/bind_processor.cpp)
//   `DocumentProcessor()` and `DocumentProcessor.get_instance()` return one
//   Python object. Attributes that the host or other operations set on it
//   (`redis_client`, `model`, `collection`, `client`, `libreoffice_manager`,
//   `image_embedding_model`, `watched_files`, ...) live in that object's
//   __dict__; C++ reaches them through the object (module/bind_processor.hpp).
//
// Adding methods from another binding file (DOCMILL_BINDING order > 100):
//
//     #include "plugins/rag/docmill/module/bind_processor.hpp"
//     void register_search(py::module_ &m) {
//         auto cls = docmill::bind::processor_class(m);
//         cls.def("search", ...);   // self is a DocumentProcessor &
//     }
//
// and read the shared state from C++ with `DocumentProcessor::instance()` or
// through the `self` the method receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace docmill {

// Values copied from the settings are kept as the settings gave them (no
// conversion), so every settings-fed field is a Value.
struct ProcessorSnapshot {
    common::Value settings;  // the RagSettings record of the last build
    common::Value chunk_size;
    common::Value chunk_overlap;
    common::Value keyword_precision_threshold;
    common::Value semantic_relevance_threshold;
    common::Value content_quality_threshold;
    common::Value recency_threshold;
    common::Value user_id;
    common::Value process_text_only;
    common::Value embedding_model;
    common::Value detect_column_type;
    common::Value semantic_chunker;
    common::Value semantic_chunker_model;
    common::Value force_pdf_conversion;
    // Image-filter limits.
    common::Value min_file_size_kb = 2;
    common::Value min_resolution = 100;
    common::Value max_aspect_ratio = 20.0;
    common::Value max_color_ratio = 0.98;
};

// The snapshot fields by name, in the order initialisation sets them.
struct SnapshotField {
    const char *name;
    common::Value ProcessorSnapshot::*member;
};
const std::vector<SnapshotField> &snapshot_fields();

// HWP extraction counters, incremented by text extraction from any thread.
struct HwpStats {
    std::atomic<int64_t> total_processed{0};
    std::atomic<int64_t> hwp2txt_success{0};
    std::atomic<int64_t> pdf_conversion_success{0};
    std::atomic<int64_t> hwp2html_success{0};
    std::atomic<int64_t> failed{0};

    // The counters by name, in the map's order; nullptr for another name.
    std::atomic<int64_t> *find(std::string_view name);
    static const std::vector<std::string> &names();
    common::Value to_value() const;
    void reset();
};

// The weight table: the settings key feeding each entry and its fallback.
struct WeightEntry {
    const char *name;
    const char *settings_key;
    double fallback;
};
const std::vector<WeightEntry> &weight_table();
// `weights` as built from a settings record (entries present in the settings
// are copied as they are, the others take their numeric fallback).
common::Value build_weights(const common::Value &settings);

class DocumentProcessor {
  public:
    using SettingsSource = std::function<common::Value()>;

    // A free-standing processor (tests); the process-wide one comes from allocate().
    DocumentProcessor() = default;
    DocumentProcessor(const DocumentProcessor &) = delete;
    DocumentProcessor &operator=(const DocumentProcessor &) = delete;

    // The process-wide instance, made on first use and never destroyed.
    static std::shared_ptr<DocumentProcessor> allocate();
    // The process-wide instance, or null when none has been allocated yet.
    static std::shared_ptr<DocumentProcessor> instance();
    // A construction request from C++: allocation, then initialisation.
    static std::shared_ptr<DocumentProcessor> construct();

    // Runs the first initialisation unless one has completed. Returns true when
    // this call ran it. An error of the settings source reaches the caller and
    // leaves the processor uninitialised, so the next request tries again.
    bool initialise(const SettingsSource &source = {});
    // Rebuilds the settings-fed fields and the image limits; weights and
    // counters stay.
    void reload_settings(const SettingsSource &source = {});

    bool initialized() const { return initialized_.load(std::memory_order_acquire); }
    bool initializing() const { return initializing_.load(std::memory_order_acquire); }

    // Null until the first initialisation has completed.
    std::shared_ptr<const ProcessorSnapshot> snapshot() const;
    // Replaces one field (the whole snapshot is swapped); false before initialisation.
    bool set_field(common::Value ProcessorSnapshot::*member, common::Value value);

    // Null until the first initialisation has completed.
    std::shared_ptr<const common::Value> weights() const;
    void set_weights(common::Value weights);

    HwpStats &hwp_stats() { return hwp_stats_; }
    const HwpStats &hwp_stats() const { return hwp_stats_; }

  private:
    std::shared_ptr<ProcessorSnapshot> snapshot_from(common::Value settings) const;

    std::atomic<bool> initialized_{false};
    std::atomic<bool> initializing_{true};
    std::mutex init_mu_;          // one initialisation or reload at a time
    mutable std::mutex swap_mu_;  // guards the two pointers below, held only to copy or swap
    std::shared_ptr<const ProcessorSnapshot> snapshot_;
    std::shared_ptr<const common::Value> weights_;
    HwpStats hwp_stats_;
};

}  // namespace docmill
