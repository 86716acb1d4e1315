// Removal of the PDF that extraction converted from a user's office or HWP
// document, once a marker route is done with it, and of the Redis key that
// marked it. Only a source with an office or HWP extension lets the PDF go, so
// a user's own PDF is never removed. Never fails to its caller.
#pragma once

#include <functional>
#include <string>

namespace docmill::ocr {

// Where a marker route runs the clean-up: each place has its own log lines
// and Redis key (or none).
enum class CleanupPlace {
    VISION_SUCCESS,  // vision marker route, after its result was built
    VISION_FAILURE,  // vision marker route, after the run failed
    OCR_SUCCESS,     // OCR marker route, after its pages were stored
    OCR_FAILURE,     // OCR marker route, after the processor reported failure
    OCR_ERROR,       // OCR marker route, in its error handling: no Redis step
};

// Deletes one Redis key; throws on any failure.
using KeyRemover = std::function<void(const std::string &key)>;

// Whether the source file's last extension, lower-cased, is one of the eight
// office and HWP extensions whose converted PDF may be removed.
bool removable_source(const std::string &original_filename);

// DEL through the shared Redis client with short connect and command time-outs.
void delete_redis_key(const std::string &key);

// The whole clean-up for one place. remove_key empty: delete_redis_key.
void cleanup_converted_pdf(const std::string &converted_pdf_path, const std::string &original_filename,
                           CleanupPlace place, const KeyRemover &remove_key = {});

}  // namespace docmill::ocr
