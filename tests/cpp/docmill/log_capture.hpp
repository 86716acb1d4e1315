// Captures the console lines the logger writes during a block, without their
// "[time] TAG: " prefix (the tag is kept: "INFO: text").
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace docmill_test {

class LogCapture {
  public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() {
        if (!done_) testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> lines() {
        done_ = true;
        std::istringstream in(testing::internal::GetCapturedStdout());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            size_t close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }

  private:
    bool done_ = false;
};

}  // namespace docmill_test
