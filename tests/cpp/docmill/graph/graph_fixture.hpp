// Shared pieces of the graph-context tests: a temporary documents root with
// artifact files written into it, lookup sources over it (settings given by
// the test, every file-system call counted) and console capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/rag/docmill/graph/context_lookup.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

namespace graph_test {

namespace fs = std::filesystem;
using common::Value;

class ArtifactTree {
  public:
    ArtifactTree() {
        std::string tmpl = (fs::temp_directory_path() / "graphctx-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        docs_ = tmpl;
        settings_ = {{"rag_docs_path", docs_}, {"user_id", ""}, {"enable_rerirova", true}};
    }
    ~ArtifactTree() {
        std::error_code ec;
        fs::remove_all(docs_, ec);
    }
    ArtifactTree(const ArtifactTree &) = delete;
    ArtifactTree &operator=(const ArtifactTree &) = delete;

    const std::string &docs() const { return docs_; }
    // The output root of the user "u1".
    std::string root() const { return docs_ + "/u1/.extracts/rerirova"; }
    Value &settings() { return settings_; }

    // Writes `content` at root/<relative>, folders made as needed.
    std::string write(const std::string &relative, const std::string &content) const {
        fs::path p = fs::path(root()) / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string write_json(const std::string &relative, const Value &v) const { return write(relative, v.dump()); }

    // Sources over this tree: the test's settings, every file call counted.
    docmill::graph::LookupSources sources() {
        const auto &real = docmill::graph::real_artifact_files();
        counted_.exists = [this, &real](const std::string &p) {
            ++exists_calls;
            return real.exists(p);
        };
        counted_.subfolders = [this, &real](const std::string &p) {
            ++listings;
            return real.subfolders(p);
        };
        counted_.read = [this, &real](const std::string &p) {
            ++reads;
            return real.read(p);
        };
        return {[this] { return settings_; }, &counted_};
    }
    int file_calls() const { return reads + exists_calls + listings; }

    int reads = 0, exists_calls = 0, listings = 0;

  private:
    std::string docs_;
    Value settings_;
    docmill::graph::ArtifactFiles counted_;
};

using docmill_test::LogCapture;

}  // namespace graph_test
