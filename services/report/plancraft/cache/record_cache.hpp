// _save_to_cache as a stage: a project's whole records, its chart images (the
// plotting library's current figure) and its tables, each written to the
// caller's paths under a temporary name and renamed. Chart and table names
// name files directly in their folder, so a name that is not one plain file
// name is ValueError before anything of it is written. Plain C++ over
// RecordCacheHost; module/host_python.* implements it over the caller's data
// and paths, the cache tests with fakes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/base/host_value.hpp"

namespace plancraft::cache {

// One entry of a chart or table map: its name (str() of the key) and value.
struct NamedEntry {
    std::string name;
    HostRef value;
};

class RecordCacheHost {
  public:
    virtual ~RecordCacheHost() = default;
    // `key` in data
    virtual bool has(const char *key) = 0;
    // cache_paths[key] as a path text
    virtual std::string path_of(const char *key) = 0;
    // data[key] as the record written: through the object's _sanitize_for_json.
    virtual common::Value record(const char *key) = 0;
    // The same for an entry's value.
    virtual common::Value record_of(const HostRef &value) = 0;
    // data[key].items()
    virtual std::vector<NamedEntry> entries(const char *key) = 0;
    // The current figure saved to `path` (300 dpi, tight box), then closed.
    virtual void save_current_figure(const std::string &path) = 0;
};

void save_to_cache(RecordCacheHost &host);

}  // namespace plancraft::cache
