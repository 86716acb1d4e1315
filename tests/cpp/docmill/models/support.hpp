// Helpers of the embedding-model tests: temporary folders, small files, and
// the generated test models (<build>/model-fixtures).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace docmill::models::testing {

namespace fs = std::filesystem;

// Starts from the running binary, so the result does not depend on the working directory; moving
// the binary to another depth of the build tree breaks it.
inline fs::path fixtures_dir() {
    // <build>/tests/cpp/models_tests -> <build>/model-fixtures
    return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "model-fixtures";
}

// Maps "a/b" to models--a--b/snapshots and returns the first entry listed. Directory order is
// unspecified, so keep one snapshot per model. An id without a slash makes replace throw; an empty
// folder gives "".
inline std::string fixture_snapshot(const std::string &repo_id) {
    fs::path root =
        fixtures_dir() / ("models--" + std::string(repo_id).replace(repo_id.find('/'), 1, "--")) / "snapshots";
    for (const auto &e : fs::directory_iterator(root)) return e.path().string();
    return {};
}

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("docmill-models-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken rights off the folder, which would block its removal. Errors go to
        // ec because a destructor must not throw.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

// Replaces an existing file; the temporary stream closes within the statement, so readers see the
// whole content on return.
inline void write_file(const fs::path &p, const std::string &content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

}  // namespace docmill::models::testing
