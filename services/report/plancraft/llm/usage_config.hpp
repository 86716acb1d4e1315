// What the usage tracker reads besides its counters: the "export " lines of
// the user's configuration file, the built-in price table, the deployment
// setting of the exchange-rate service and the rate it answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace plancraft::llm {

// Name/value pairs of the lines that start with "export " (after trimming):
// every "export " removed, split at the first "=", name trimmed, value
// trimmed then stripped of '"' and then of "'" at both ends; later lines win.
// A line without "=" throws common::ValueError (the whole file then counts as
// unreadable for the caller).
std::vector<std::pair<std::string, std::string>> read_export_lines(std::string_view text);

// {"openai": {"gpt-4": {...}, "gpt-4-mini": {...}}}, a fresh copy each call.
common::Value builtin_price_table();

// A deployment setting of plancraft: PLANCRAFT_DEPLOYMENT_CONF names the file,
// else deployment.conf in `package_dir`. Absent when unset or unreadable.
std::optional<std::string> deployment_setting(const std::string &package_dir, const std::string &name);

// The KRW rate from the exchange-rate service at `base_url` (5-second
// time-out): only a 200 answer whose JSON holds rates.KRW as a number or a
// number's text counts; everything else gives nullopt. Blocks: call without the GIL.
std::optional<double> fetch_krw_rate(const std::string &base_url);

}  // namespace plancraft::llm
