// Whether a file differs from the version of it that was stored: the rule
// every ingestion entry point shares, so that all of them take the same files
// for changed. A file is changed when its size, or its modification time, is
// not what was recorded when it was ingested: a file restored from a backup
// or copied with its times kept may carry a time older than the ingestion.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace docmill::ingest {

// What the stored version recorded of its file. Each part may be missing
// (rows written before it was recorded); a missing part tells nothing.
struct RecordedFile {
    // The file's modification time as the stored rows' `modification_date`
    // holds it: local wall-clock ISO text of the writer's zone.
    std::optional<std::string> modification_date;
    // The UTC offset of the writer's clock at ingestion, in microseconds (from
    // the rows' ingestion timestamp), so that a run in another zone reads the
    // wall-clock text above as the same instant.
    std::optional<int64_t> writer_offset_us;
    // The file's size in bytes (the document's chat_documents row).
    std::optional<int64_t> size;
};

// Why the file `st` describes differs from `recorded` (text for a log line),
// or nullopt when nothing recorded differs.
std::optional<std::string> file_change(const struct stat &st, const RecordedFile &recorded);

}  // namespace docmill::ingest
