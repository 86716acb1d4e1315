// The routes that go through the office converter: forced conversion to PDF,
// the hand-offs of HWP and office documents to the page processors (a PDF and
// a record in Redis), and the HWP chain's PDF fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace docmill::extract {

// convert_to_pdf's answer as a route reads it: the flag's truth and the path
// when it is a non-empty text.
struct ConversionAnswer {
    bool success = false;
    std::optional<std::string> pdf_path;
};

// The processor's converter as get_libreoffice_manager() gave it.
class ConverterHandle {
  public:
    virtual ~ConverterHandle() = default;
    virtual void kill_existing_processes() = 0;
    // convert_to_pdf(path, timeout=seconds); throws when the answer is not a pair.
    virtual ConversionAnswer convert_to_pdf(const std::string &path, int64_t timeout) = 0;
};

// What the conversion routes need beyond the Host. The module's host
// implements both; the routes find this one on the Host they are given.
class ConversionHost {
  public:
    virtual ~ConversionHost() = default;
    // get_libreoffice_manager(force_init=...); null when it gives none.
    virtual std::shared_ptr<ConverterHandle> libreoffice_manager(bool force_init) = 0;
    // The pauses between attempts (whole seconds).
    virtual void sleep_seconds(int seconds);
    // Wall-clock seconds since the epoch, for hand-off records.
    virtual double now();
    // SETEX through the shared Redis client, with bounded time-outs.
    virtual void redis_setex(const std::string &key, int seconds, const std::string &value);
    virtual void debug(const std::string &message);
};

// max(120, int(size / 1 MiB * 15)).
int64_t conversion_timeout(int64_t file_size);

// The JSON text of a hand-off record, as json.dumps writes it.
std::string handoff_record(const std::string &original_filename, const std::string &source_file,
                           const std::string &rag_mode, double timestamp);

RouteOutcome forced_pdf_conversion_route(const Context &ctx, Host &host, ConversionHost &conv);
// The hand-off in front of the HWP text chain; nullopt sends the document on to it.
RouteOutcome hwp_handoff(const Context &ctx, Host &host, ConversionHost &conv);
// The chain's third extractor; nullopt goes on to the hwp2html fallback.
RouteOutcome hwp_pdf_fallback(const Context &ctx, Host &host, ConversionHost &conv);
RouteOutcome office_handoff_route(const Context &ctx, Host &host, ConversionHost &conv);

// The three routes for set_conversion_routes: each runs when the Host it is
// given is also a ConversionHost (and, for HWP, an HwpHost) and gives up otherwise.
ConversionRoutes conversion_routes();

}  // namespace docmill::extract
