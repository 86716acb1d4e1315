// A fresh folder per test under the system's temporary folder, named after the
// process and the running test so parallel runs never share one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace plancraft_test {

inline std::string fresh_test_folder(const std::string &prefix) {
    namespace fs = std::filesystem;
    fs::path folder = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder.string();
}

}  // namespace plancraft_test
