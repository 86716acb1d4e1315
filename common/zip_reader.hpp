// Read-only access to the members of a ZIP archive (office documents), with
// caps on entry count and on the bytes any one member or all of them may
// inflate to, so a crafted archive cannot exhaust memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::zip {

struct Limits {
    size_t max_entries = 20000;
    size_t max_entry_bytes = size_t{64} << 20;   // per member, inflated
    size_t max_total_bytes = size_t{256} << 20;  // all members read through one Reader
};

class Reader {
  public:
    // Throws common::OSError when the file cannot be opened and
    // common::ValueError("File is not a zip file") when it is not an archive.
    explicit Reader(const std::string &path, Limits limits = {});
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    const std::vector<std::string> &names() const { return names_; }
    bool has(std::string_view name) const;
    // The member's bytes. Throws common::KeyError for a missing member and
    // common::ValueError when it is larger than the caps allow or corrupt.
    std::string read(std::string_view name);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> names_;
    Limits limits_;
    size_t total_read_ = 0;
};

}  // namespace common::zip
