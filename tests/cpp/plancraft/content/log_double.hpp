// A logger double for the synchronous table steps: (level, line) pairs in
// order, and the number of stack traces printed.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/content/chart_table_host.hpp"

namespace plancraft_test {

using common::Value;
namespace content = plancraft::content;
using plancraft::LogLevel;

struct LogOnly : content::ContentLog {
    std::vector<std::pair<LogLevel, std::string>> lines;
    int traces = 0;
    void log(LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    void print_trace(const std::exception_ptr &) override { ++traces; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &l : lines) out.push_back(l.second);
        return out;
    }
};

}  // namespace plancraft_test
