// Captures the console lines the logger writes during a block, without their
// "[time] TAG: " prefix: lines() keeps the tag ("INFO: text"), messages()
// drops it too ("text").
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
        std::vector<std::string> out;
        for (const auto &line : raw_lines()) {
            size_t close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }
    // A line without a "] " or without a ": " after it is kept whole, so a
    // stray print shows up in a failure as it was written.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto &line : raw_lines()) {
            size_t tag = line.find("] ");
            size_t colon = tag == std::string::npos ? std::string::npos : line.find(": ", tag);
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        return out;
    }

  private:
    std::vector<std::string> raw_lines() {
        done_ = true;
        std::istringstream in(testing::internal::GetCapturedStdout());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    bool done_ = false;
};

// Whether any captured line holds `text`.
inline bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace docmill_test
