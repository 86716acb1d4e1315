/*
 * Holds the process-wide processor object and fills its shared state from the settings. allocate
 * makes the single instance, and initialise or reload_settings turns a settings record into a
 * ProcessorSnapshot through the field table; initialise also builds the weights and zeroes the HWP
 * counters. Readers take a shared pointer and keep a fixed view while writers put a new object in
 * its place. Where both mutexes are taken, init_mu_ comes before swap_mu_, and new code must keep
 * that order.
 */
#include "plugins/rag/docmill/processor/document_processor.hpp"

#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill {

using common::Value;

// snapshot_from walks this table, so a new row makes the settings key of that name mandatory,
// except for names starting with min_ or max_, which keep the defaults of ProcessorSnapshot.
const std::vector<SnapshotField> &snapshot_fields() {
    static const std::vector<SnapshotField> fields = {
        {"chunk_size", &ProcessorSnapshot::chunk_size},
        {"chunk_overlap", &ProcessorSnapshot::chunk_overlap},
        {"keyword_precision_threshold", &ProcessorSnapshot::keyword_precision_threshold},
        {"semantic_relevance_threshold", &ProcessorSnapshot::semantic_relevance_threshold},
        {"content_quality_threshold", &ProcessorSnapshot::content_quality_threshold},
        {"recency_threshold", &ProcessorSnapshot::recency_threshold},
        {"user_id", &ProcessorSnapshot::user_id},
        {"process_text_only", &ProcessorSnapshot::process_text_only},
        {"embedding_model", &ProcessorSnapshot::embedding_model},
        {"detect_column_type", &ProcessorSnapshot::detect_column_type},
        {"semantic_chunker", &ProcessorSnapshot::semantic_chunker},
        {"semantic_chunker_model", &ProcessorSnapshot::semantic_chunker_model},
        {"force_pdf_conversion", &ProcessorSnapshot::force_pdf_conversion},
        {"min_file_size_kb", &ProcessorSnapshot::min_file_size_kb},
        {"min_resolution", &ProcessorSnapshot::min_resolution},
        {"max_aspect_ratio", &ProcessorSnapshot::max_aspect_ratio},
        {"max_color_ratio", &ProcessorSnapshot::max_color_ratio},
    };
    return fields;
}

std::atomic<int64_t> *HwpStats::find(std::string_view name) {
    if (name == "total_processed") return &total_processed;
    if (name == "hwp2txt_success") return &hwp2txt_success;
    if (name == "pdf_conversion_success") return &pdf_conversion_success;
    if (name == "hwp2html_success") return &hwp2html_success;
    if (name == "failed") return &failed;
    return nullptr;
}

// Every name here must be known to find, because reset uses the returned pointer without a null
// test.
const std::vector<std::string> &HwpStats::names() {
    static const std::vector<std::string> n = {"total_processed", "hwp2txt_success", "pdf_conversion_success",
                                               "hwp2html_success", "failed"};
    return n;
}

Value HwpStats::to_value() const {
    Value v = Value::object();
    v["total_processed"] = total_processed.load();
    v["hwp2txt_success"] = hwp2txt_success.load();
    v["pdf_conversion_success"] = pdf_conversion_success.load();
    v["hwp2html_success"] = hwp2html_success.load();
    v["failed"] = failed.load();
    return v;
}

void HwpStats::reset() {
    for (const auto &n : names()) find(n)->store(0);
}

const std::vector<WeightEntry> &weight_table() {
    static const std::vector<WeightEntry> table = {
        {"keyword_precision", "keyword_precision_weight", 0.35},
        {"semantic_relevance", "semantic_relevance_weight", 0.35},
        {"content_quality", "content_quality_weight", 0.2},
        {"recency", "recency_weight", 0.1},
        {"exact_match", "exact_match_weight", 0.4},
        {"partial_match", "partial_match_weight", 0.2},
        {"similarity", "similarity_score_weight", 0.12},
        {"structure", "structure_score_weight", 0.04},
        {"content", "content_score_weight", 0.04},
        {"length", "length_score_weight", 0.05},
        {"keyword_quality", "keyword_quality_weight", 0.35},
        {"relevance", "relevance_score_weight", 0.35},
        {"date", "date_weight", 0.1},
    };
    return table;
}

// The fallback covers a missing key only: a key present with null is copied as null. Nothing is
// normalised; the fallbacks add up to 2.65.
Value build_weights(const Value &settings) {
    Value w = Value::object();
    for (const auto &e : weight_table()) {
        auto it = settings.is_object() ? settings.find(e.settings_key) : settings.end();
        w[e.name] = it != settings.end() ? *it : Value(e.fallback);
    }
    return w;
}

namespace {

// The reference points into `settings`, which is why snapshot_from moves the record away only
// after its last read.
const Value &setting(const Value &settings, const char *key) {
    auto it = settings.find(key);
    if (it == settings.end()) throw common::KeyError(std::string("'") + key + "'");
    return *it;
}

std::shared_ptr<DocumentProcessor> &instance_slot() {
    // Never destroyed: worker threads may still use the processor while the process exits.
    static auto *slot = new std::shared_ptr<DocumentProcessor>();
    return *slot;
}

std::mutex &instance_mu() {
    static auto *mu = new std::mutex();
    return *mu;
}

}  // namespace

// Creation happens under the mutex, so racing first callers share one object. It comes back
// without settings: snapshot() is null until they have been loaded.
std::shared_ptr<DocumentProcessor> DocumentProcessor::allocate() {
    std::lock_guard lock(instance_mu());
    auto &slot = instance_slot();
    if (!slot) slot = std::make_shared<DocumentProcessor>();
    return slot;
}

std::shared_ptr<DocumentProcessor> DocumentProcessor::instance() {
    std::lock_guard lock(instance_mu());
    return instance_slot();
}

// Repeated calls keep the loaded settings, as initialise returns early once done. If it throws,
// the instance stays allocated for the next attempt.
std::shared_ptr<DocumentProcessor> DocumentProcessor::construct() {
    auto p = allocate();
    p->initialise();
    return p;
}

std::shared_ptr<ProcessorSnapshot> DocumentProcessor::snapshot_from(Value settings) const {
    auto s = std::make_shared<ProcessorSnapshot>();
    // Both sizes are read before the strategy is looked at, so they must be present even under
    // "page", which then overrides them.
    s->chunk_size = setting(settings, "chunk_size");
    s->chunk_overlap = setting(settings, "chunk_overlap");
    // Page chunking cuts by page, so the sizes are fixed whatever the settings say.
    auto strategy = settings.find("chunking_strategy");
    if (strategy != settings.end() && strategy->is_string() && strategy->get_ref<const std::string &>() == "page") {
        s->chunk_size = 3000;
        s->chunk_overlap = 200;
    }
    for (const auto &f : snapshot_fields()) {
        std::string_view name = f.name;
        // Already set above; copying them again would undo the 3000 and 200 of page chunking.
        if (name == "chunk_size" || name == "chunk_overlap") continue;
        if (name.starts_with("min_") || name.starts_with("max_")) continue;  // fixed image limits
        s.get()->*f.member = setting(settings, f.name);
    }
    s->settings = std::move(settings);
    return s;
}

bool DocumentProcessor::initialise(const SettingsSource &source) {
    if (initialized()) return false;
    // What a killed process's office conversion left (a copy of a user's
    // document) goes now, not only at this process's first conversion.
    sweep_abandoned_office_folders();
    std::lock_guard lock(init_mu_);
    if (initialized()) return false;  // a racing first caller finished it
    initializing_.store(true, std::memory_order_release);
    // The source runs with init_mu_ held, so it must not call initialise or reload_settings on
    // this processor: the mutex is not recursive.
    Value settings = source ? source() : get_rag_settings();
    auto snap = snapshot_from(std::move(settings));
    auto weights = std::make_shared<const Value>(build_weights(snap->settings));
    hwp_stats_.reset();
    {
        // Building the snapshot and the weights is finished by now, so a failing source leaves
        // both pointers as they were.
        std::lock_guard swap(swap_mu_);
        snapshot_ = std::move(snap);
        weights_ = std::move(weights);
    }
    // Set after the swap with release order, so a thread that sees initialized() true also finds
    // the snapshot and weights in place.
    initialized_.store(true, std::memory_order_release);
    initializing_.store(false, std::memory_order_release);
    return true;
}

// Values written through set_field are lost here, image limits included, because the new snapshot
// starts from the settings and the defaults alone.
void DocumentProcessor::reload_settings(const SettingsSource &source) {
    std::lock_guard lock(init_mu_);
    Value settings = source ? source() : get_rag_settings();
    auto snap = snapshot_from(std::move(settings));
    std::lock_guard swap(swap_mu_);
    snapshot_ = std::move(snap);
}

std::shared_ptr<const ProcessorSnapshot> DocumentProcessor::snapshot() const {
    std::lock_guard lock(swap_mu_);
    return snapshot_;
}

// The copy is made with the lock held, so two concurrent writers cannot drop each other's change.
// Writing chunk_size, say, leaves the `settings` record inside the snapshot as it was loaded.
bool DocumentProcessor::set_field(Value ProcessorSnapshot::*member, Value value) {
    std::lock_guard lock(swap_mu_);
    if (!snapshot_) return false;
    auto next = std::make_shared<ProcessorSnapshot>(*snapshot_);
    next.get()->*member = std::move(value);
    snapshot_ = std::move(next);
    return true;
}

std::shared_ptr<const Value> DocumentProcessor::weights() const {
    std::lock_guard lock(swap_mu_);
    return weights_;
}

// Replaces the whole map without merging in fallbacks; a first initialisation that runs later
// overwrites it.
void DocumentProcessor::set_weights(Value weights) {
    auto next = std::make_shared<const Value>(std::move(weights));
    std::lock_guard lock(swap_mu_);
    weights_ = std::move(next);
}

}  // namespace docmill
