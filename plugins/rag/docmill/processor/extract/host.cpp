/*
 * Gives Host its default behaviour and builds the small result values the routes share. Logging,
 * settings, environment, loading and chunking go straight to the C++ parts, and a subclass may
 * override each of them. The three conversion routes are reached indirectly: set_conversion_routes
 * stores callables in a global guarded by a mutex, and the Host methods look one up at call time.
 * Until a route is installed, its method answers nullopt and the caller goes on.
 */
#include "plugins/rag/docmill/processor/extract/host.hpp"

#include <mutex>

#include "common/env.hpp"
#include "plugins/rag/docmill/chunking/records.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"
#include "plugins/rag/docmill/processor/extract/loaders.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::extract {

namespace {

// Guards g_routes, and is held only while routes are copied out or replaced, never while one runs.
std::mutex g_routes_mu;
ConversionRoutes g_routes;

// Returns a copy made under the lock. A long conversion therefore blocks no other thread, and
// replacing the routes meanwhile does not destroy the callable in use.
ConversionRoute route_of(ConversionRoute ConversionRoutes::*member) {
    std::lock_guard<std::mutex> lock(g_routes_mu);
    return g_routes.*member;
}

RouteOutcome run_route(ConversionRoute ConversionRoutes::*member, const Context &ctx, Host &host) {
    ConversionRoute route = route_of(member);
    // Calling an empty std::function would throw std::bad_function_call, so a route nobody
    // installed gives up instead.
    if (!route) return std::nullopt;
    return route(ctx, host);
}

}  // namespace

ExtractResult route_chunk_set(std::vector<common::Value> chunks, const std::string &ext) {
    common::Value meta = common::Value::object();
    meta["source_file_type"] = ext;
    return ChunkSetResult{.chunks = std::move(chunks), .meta = std::move(meta)};
}

const common::Value *meta_record(const ChunkSetResult &set) {
    // get_if yields null when meta holds a HostRef, so an opaque host value is never taken for a
    // record.
    return set.meta ? std::get_if<common::Value>(&*set.meta) : nullptr;
}

HandoffMarker handoff_marker(HandoffMarker::Processor processor, std::string file_path,
                             std::optional<std::string> original_filename) {
    HandoffMarker m;
    m.processor = processor;
    // Just one of the two flag keys is written; the other is absent rather than false.
    m.record[processor == HandoffMarker::Processor::DURIVOV ? "use_durivov" : "use_paddleocr"] = true;
    // The record takes its copies first, because the moves below leave both parameters without
    // their text.
    m.record["file_path"] = file_path;
    if (original_filename) m.record["original_filename"] = *original_filename;
    m.file_path = std::move(file_path);
    m.original_filename = std::move(original_filename);
    return m;
}

// Replaces all three routes together: a member left empty in the argument switches that route off,
// even if one was installed before.
void set_conversion_routes(ConversionRoutes routes) {
    std::lock_guard<std::mutex> lock(g_routes_mu);
    g_routes = std::move(routes);
}

void Host::info(const std::string &message) { logger().info(message); }
void Host::warning(const std::string &message) { logger().warning(message); }
void Host::error(const std::string &message) { logger().error(message); }

common::Value Host::rag_settings() {
    ScopedTimer timer(Phase::SETTINGS);
    return get_rag_settings();
}

std::optional<std::string> Host::env(const std::string &name) { return common::env::get(name); }

bool Host::is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::vector<LoadedDocument> Host::load_text(const std::string &path, const std::string &encoding) {
    return load_text_file(path, encoding);
}
std::vector<LoadedDocument> Host::load_text_detecting(const std::string &path, const std::string &encoding) {
    return load_text_file_detecting(path, encoding);
}
std::vector<LoadedDocument> Host::load_docx(const std::string &path) { return load_docx_file(path); }
std::vector<LoadedDocument> Host::load_slides(const std::string &path) { return load_pptx_file(path); }
std::vector<LoadedDocument> Host::load_spreadsheet(const std::string &path) { return load_xlsx_file(path); }
std::string Host::read_bytes(const std::string &path) { return read_file_bytes(path); }

RouteOutcome Host::forced_pdf_conversion(const Context &ctx) {
    return run_route(&ConversionRoutes::forced_pdf_conversion, ctx, *this);
}
RouteOutcome Host::hwp(const Context &ctx) { return run_route(&ConversionRoutes::hwp, ctx, *this); }
RouteOutcome Host::office_handoff(const Context &ctx) {
    return run_route(&ConversionRoutes::office_handoff, ctx, *this);
}

std::vector<common::Value> Host::split_text(const std::string &text, const std::string &ext,
                                            const std::vector<std::string> *page_texts, const std::string &strategy) {
    ScopedTimer timer(Phase::SPLIT);
    chunking::SplitTextArgs args;
    args.text = text;
    args.file_ext = ext;
    args.chunking_strategy = strategy;
    // A null pointer leaves args.page_texts as it was constructed, while an empty vector sets it
    // to an empty list. Each page becomes an item carrying only its text.
    if (page_texts) {
        std::vector<chunking::PageItem> items;
        items.reserve(page_texts->size());
        for (const auto &p : *page_texts) {
            chunking::PageItem item;
            item.text = p;
            items.push_back(std::move(item));
        }
        args.page_texts = std::move(items);
    }
    std::vector<common::Value> out;
    // Records are converted one by one, in the order the engine gave them.
    for (const auto &r : chunking::split_text(args)) out.push_back(chunking::record_to_value(r));
    return out;
}

}  // namespace docmill::extract
