// Helpers of the chunking tests: the logger's lines of a scope, without time stamps.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chunking_test {

// Captures standard output (where the logger writes) for its lifetime.
class LogCapture {
  public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() {
        if (!done_) testing::internal::GetCapturedStdout();
    }
    // The message part of every line ("[time] INFO: message" -> "message").
    std::vector<std::string> lines() {
        done_ = true;
        std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> result;
        size_t start = 0;
        while (start < out.size()) {
            size_t nl = out.find('\n', start);
            std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            size_t tag = line.find("] ");
            size_t colon = tag == std::string::npos ? std::string::npos : line.find(": ", tag);
            result.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return result;
    }

  private:
    bool done_ = false;
};

}  // namespace chunking_test
