// UsageTracker: language-model calls, tokens and their cost, kept in ordinary
// attributes (usage_data, price_data, exchange_rate, logger). Each update of
// the totals runs without calling back into Python, so under the GIL it is
// atomic: trackers fed from several threads keep exact totals.
#include <utility>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/llm/usage_config.hpp"
#include "services/report/plancraft/llm/usage_counts.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

constexpr const char *USAGE_TRACKER_CLASS = "UsageTracker";
// Won per US dollar, used when neither the configuration nor the rate service gives a figure.
constexpr double FALLBACK_RATE = 1300.0;

using common::py_util::require_int;
using common::py_util::require_str;

// A tracker's failure is logged and answered with a neutral value: the
// report goes on without its usage figures.
template <class F, class G>
py::object guarded(py::object self, const char *prefix, bool traceback, F &&fn, G &&fallback) {
    // The fallback is a function, so its value is built only after a failure. What the callers
    // check before entering guarded is not covered and raises as usual.
    return logged_failure(self, Failure(prefix, traceback), std::forward<F>(fn),
                          [&](py::error_already_set &) -> py::object { return fallback(); });
}

// Builds new dicts on each call, so two trackers never share counts. The cost starts as 0.0 and
// the counts as 0, which fixes float and int from the first call on.
py::dict fresh_usage_data() {
    py::dict d;
    d["total_tokens"] = 0;
    d["prompt_tokens"] = 0;
    d["completion_tokens"] = 0;
    d["api_calls"] = 0;
    d["total_cost"] = 0.0;
    d["usage_by_model"] = py::dict();
    return d;
}

// The logger must be set first, because the two loaders below log through it. They are called as
// attributes of self, so a Python override is respected. Finding the rate may ask a network
// service, so construction can wait on that.
void init(py::object self, py::object logger) {
    self.attr("logger") = common::py_util::truthy(logger)
                              ? logger
                              : common::py_util::import_cached("logging").attr("getLogger")("plancraft_default");
    self.attr("usage_data") = fresh_usage_data();
    self.attr("price_data") = self.attr("_load_price_data")();
    self.attr("exchange_rate") = self.attr("_get_exchange_rate")();
}

// Returns the export lines of the user's configuration as a dict of str to str. A failed read
// gives an empty dict, so its callers can look up keys without a test and drop to their own
// defaults.
py::object load_config(py::object self) {
    return guarded(
        self, "설정 파일 로드 실패: ", false,
        [&]() -> py::object {
            std::string path = common::paths::expanduser("~/.morvo/morvo.conf");
            // Reading and parsing yield plain C++ pairs, so both can run without the GIL; the dict
            // is filled after it is back.
            auto pairs =
                common::py_util::without_gil([&] { return llm::read_export_lines(plancraft::read_utf8_text(path)); });
            py::dict config;
            // If a name occurs twice among the pairs, the later one wins.
            for (const auto &[name, value] : pairs) config[py::str(name)] = py::str(value);
            return config;
        },
        [] { return py::dict(); });
}

// Picks the path of the price file, reads it and returns it as Python data. Any ordinary failure
// on the way, a missing file or broken JSON among them, is logged and answered with the built-in
// table.
py::object load_price_data(py::object self) {
    return guarded(
        self, "가격 정보 로드 실패: ", false,
        [&]() -> py::object {
            py::object config = self.attr("_load_config")();
            py::object morvo_path = config.attr("get")("MORVO_PATH");
            std::string path;
            // A MORVO_PATH of /opt/morvo leads to /opt/morvo/pages/price.json. When it is unset or
            // empty, the file is sought two levels above the package's current_dir: /srv/a/b leads
            // to /srv/pages/price.json.
            if (common::py_util::truthy(morvo_path)) {
                path = common::paths::join({common::py_util::text_of(morvo_path), "pages", "price.json"});
            } else {
                std::string module_dir =
                    common::paths::abspath(py::str(package().attr("current_dir")).cast<std::string>());
                path = common::paths::join({module_dir, "..", "..", "pages", "price.json"});
            }
            self.attr("logger").attr("debug")("가격 정보 파일 경로: " + path);
            common::Value table =
                common::py_util::without_gil([&] { return common::loads(plancraft::read_utf8_text(path)); });
            return common::py_value::to_python(table);
        },
        [] { return common::py_value::to_python(llm::builtin_price_table()); });
}

// Tries three sources in turn: the configured rate, the rate service, then the fixed fallback. The
// caller gets a float in each case, also when a step raises an ordinary error.
py::object get_exchange_rate(py::object self) {
    return guarded(
        self, "환율 정보 조회 실패: ", false,
        [&]() -> py::object {
            py::object config = self.attr("_load_config")();
            // A configured rate ends the search here, so no request is sent; "1385.5" gives
            // 1385.5.
            if (config.contains("EXCHANGE_RATE_USD_KRW"))
                return py::float_(common::text::parse_float(common::py_util::text_of(config["EXCHANGE_RATE_USD_KRW"])));
            std::string package_dir =
                common::paths::join(py::str(package().attr("current_dir")).cast<std::string>(), "plancraft");
            auto base = llm::deployment_setting(package_dir, "EXCHANGE_RATE_SERVICE_URL");
            // Without an address for the service there is nothing to ask, so the fallback is
            // returned without a request or a warning.
            if (!base || base->empty()) return py::float_(FALLBACK_RATE);
            auto rate = common::py_util::without_gil([&] { return llm::fetch_krw_rate(*base); });
            // An empty result means the service gave no usable rate, and it is treated like having
            // no service.
            return py::float_(rate ? *rate : FALLBACK_RATE);
        },
        [] { return py::float_(FALLBACK_RATE); });
}

// Prices are per 1000 tokens, with separate rates for prompt and completion. At 0.01 and 0.03,
// 1500 prompt and 500 completion tokens cost 1.5 * 0.01 + 0.5 * 0.03 = 0.03. An unknown provider
// or model costs 0.0 and leaves a warning.
py::object calculate_cost(py::object self, py::object provider_obj, py::object model_obj, py::object prompt_obj,
                          py::object completion_obj) {
    // The checks stand outside guarded, so wrong argument types raise to the caller instead of
    // being logged as a cost of 0.0.
    std::string provider = require_str(provider_obj, "provider");
    require_str(model_obj, "model");
    int64_t prompt_tokens = require_int(prompt_obj, "prompt_tokens");
    int64_t completion_tokens = require_int(completion_obj, "completion_tokens");
    return guarded(
        self, "비용 계산 중 오류 발생: ", false,
        [&]() -> py::object {
            py::object logger = self.attr("logger");
            py::object prices = self.attr("price_data");
            if (!common::py_util::truthy(prices)) {
                logger.attr("warning")("가격 정보가 로드되지 않았습니다.");
                return py::float_(0.0);
            }
            // Tested before the table lookup, so this provider costs nothing and causes no
            // missing-price warning. The test ignores case, but the lookups below use the
            // provider's name exactly as given.
            if (common::text::lower(provider) == "ollama") return py::float_(0.0);
            if (!prices.contains(provider_obj)) {
                logger.attr("warning")("제공자 '" + provider + "'에 대한 가격 정보가 없습니다.");
                return py::float_(0.0);
            }
            py::object models = prices[provider_obj];
            if (!models.contains(model_obj)) {
                logger.attr("warning")(py::str("모델 '") + py::str(model_obj) +
                                       py::str("'에 대한 가격 정보가 없습니다."));
                return py::float_(0.0);
            }
            py::object entry = models[model_obj];
            // A record that lacks one of the two prices raises here; guarded logs that and the
            // cost becomes 0.0.
            py::object prompt_price = entry["prompt"];
            py::object completion_price = entry["completion"];
            // The product is taken by Python, so a price may be an int or a float, whichever the
            // JSON file held.
            py::object prompt_cost = py::float_(static_cast<double>(prompt_tokens) / 1000.0) * prompt_price;
            py::object completion_cost = py::float_(static_cast<double>(completion_tokens) / 1000.0) * completion_price;
            return prompt_cost + completion_cost;
        },
        [] { return py::float_(0.0); });
}

// Copies the checked arguments into a plain record, then has count_call add them to the tracker
// through the ledger. Wrong types raise; a failure while counting is logged with its traceback,
// and the call still returns None.
py::object track_usage(py::object self, py::object provider, py::object model, py::object prompt_obj,
                       py::object completion_obj) {
    llm::CallUsage call;
    call.provider = require_str(provider, "provider");
    call.model = require_str(model, "model");
    call.prompt_tokens = require_int(prompt_obj, "prompt_tokens");
    call.completion_tokens = require_int(completion_obj, "completion_tokens");
    return guarded(
        self, "사용량 추적 중 오류 발생: ", true,
        [&]() -> py::object {
            // The GIL is deliberately not released around the count: doing so would let two
            // threads mix their updates of the same totals.
            PyUsageLedger ledger(self);
            llm::count_call(ledger, call);
            return py::none();
        },
        [] { return py::none(); });
}

// Builds a snapshot and adds won amounts to it. The tracker's own records are copied first, so the
// added keys never end up in usage_data, and later calls do not change a snapshot already handed
// out.
py::object get_usage_stats(py::object self) {
    return guarded(
        self, "통계 데이터 생성 중 오류 발생: ", false,
        [&]() -> py::object {
            py::dict usage = self.attr("usage_data");
            py::object rate = self.attr("exchange_rate");
            py::dict stats;
            for (const char *key : {"total_tokens", "prompt_tokens", "completion_tokens", "api_calls", "total_cost"})
                stats[key] = usage[key];
            py::dict by_model;
            for (auto item : py::dict(usage["usage_by_model"])) {
                // A copy per model is needed because cost_krw is written into the record further
                // down; a copy of the outer dict alone would still share the records.
                py::dict record = py::dict(py::reinterpret_borrow<py::object>(item.second).attr("copy")());
                by_model[item.first] = record;
            }
            stats["usage_by_model"] = by_model;
            // A total of 0.5 dollars at a rate of 1300 gives 650 won. A rate that cannot be
            // multiplied raises and leads to the zero figures below.
            stats["total_cost_krw"] = py::object(stats["total_cost"]) * rate;
            stats["exchange_rate"] = rate;
            // The loop changes the records, not the keys of by_model, so iterating over it at the
            // same time stays valid.
            for (auto item : by_model) {
                py::dict record = py::reinterpret_borrow<py::dict>(item.second);
                record["cost_krw"] = py::object(record["cost"]) * rate;
            }
            return stats;
        },
        [&] {
            // Has the same top-level keys as a successful snapshot, so print_current_stats and
            // other readers can use it without a special case. The rate is still the tracker's
            // own.
            py::dict fallback;
            fallback["total_tokens"] = 0;
            fallback["prompt_tokens"] = 0;
            fallback["completion_tokens"] = 0;
            fallback["api_calls"] = 0;
            fallback["total_cost"] = 0.0;
            fallback["total_cost_krw"] = 0.0;
            fallback["exchange_rate"] = self.attr("exchange_rate");
            fallback["usage_by_model"] = py::dict();
            return fallback;
        });
}

// Formats one snapshot from get_usage_stats and logs it line by line at info level, so all lines
// describe the same moment even when other threads go on counting.
py::object print_current_stats(py::object self, py::object prefix) {
    require_str(prefix, "prefix");
    return guarded(
        self, "통계 출력 중 오류 발생: ", true,
        [&]() -> py::object {
            py::object stats = self.attr("get_usage_stats")();
            py::object info = self.attr("logger").attr("info");
            auto fmt = [](const char *pattern, py::object value) {
                // Python's % operator unpacks a tuple on its right side, so the value is wrapped
                // in a tuple of one and is always taken as a single argument.
                return py::str(pattern).attr("__mod__")(py::make_tuple(value));
            };
            info(fmt("\n=== %s 사용량 통계 ===", prefix));
            info(fmt("AI 호출 횟수: %d회", stats["api_calls"]));
            info(fmt("총 토큰 사용량: %d개", stats["total_tokens"]));
            info(fmt("- 프롬프트 토큰: %d개", stats["prompt_tokens"]));
            info(fmt("- 응답 토큰: %d개", stats["completion_tokens"]));
            info("");
            py::object by_model = stats["usage_by_model"];
            // With no calls counted, by_model is empty and the whole per-model part is left out,
            // its heading too.
            if (common::py_util::truthy(by_model)) {
                info("모델별 사용량:");
                // Sorts the (name, record) pairs by name. Names are unique as dict keys, so the
                // comparison never gets to the records; two dicts cannot be ordered and would
                // raise TypeError.
                py::object sorted = common::py_util::import_cached("builtins").attr("sorted")(by_model.attr("items")());
                for (auto item : sorted) {
                    py::object key = item[py::int_(0)];
                    py::object data = item[py::int_(1)];
                    info(py::str("  {}:").format(key));
                    info(py::str("    호출 횟수: {}회").format(data["api_calls"]));
                    info(py::str("    총 토큰: {}개").format(data["total_tokens"]));
                    // Dollars get four decimals and won are rounded to whole numbers with
                    // thousands separators: a cost of 2 at a rate of 1300 prints as $2.0000
                    // (₩2,600).
                    info(py::str("    비용: ${:.4f} (₩{:,.0f})").format(data["cost"], data["cost_krw"]));
                }
            }
            info("");
            // %d cuts off the fraction instead of rounding and sets no separators, so 2600.9
            // prints as 2600 here but as 2,601 in the per-model line.
            info(py::str("총 비용: $%.4f (₩%d)")
                     .attr("__mod__")(py::make_tuple(stats["total_cost"], stats["total_cost_krw"])));
            info(fmt("적용 환율: $1 = ₩%.2f", stats["exchange_rate"]));
            info("========================\n");
            // Lines that a log handler wrote to sys.stdout show up at once instead of waiting in
            // its buffer.
            common::py_util::import_cached("sys").attr("stdout").attr("flush")();
            return py::none();
        },
        [] { return py::none(); });
}

void register_usage_tracker(py::module_ &m) {
    // The function is named __init for pybind11's sake, since __init__ would mark it as the
    // constructor of a pybind11 class; Python finds it as __init__ all the same.
    add_method(m, USAGE_TRACKER_CLASS, "__init__",
               py::cpp_function(&init, py::name("__init"), py::arg("self"), py::arg("logger") = py::none()));
    add_method(m, USAGE_TRACKER_CLASS, "_load_price_data",
               py::cpp_function(&load_price_data, py::name("_load_price_data"), py::arg("self")));
    add_method(m, USAGE_TRACKER_CLASS, "_load_config",
               py::cpp_function(&load_config, py::name("_load_config"), py::arg("self")));
    add_method(m, USAGE_TRACKER_CLASS, "_get_exchange_rate",
               py::cpp_function(&get_exchange_rate, py::name("_get_exchange_rate"), py::arg("self")));
    add_method(m, USAGE_TRACKER_CLASS, "calculate_cost",
               py::cpp_function(&calculate_cost, py::name("calculate_cost"), py::arg("self"), py::arg("provider"),
                                py::arg("model"), py::arg("prompt_tokens"), py::arg("completion_tokens")));
    add_method(m, USAGE_TRACKER_CLASS, "track_usage",
               py::cpp_function(&track_usage, py::name("track_usage"), py::arg("self"), py::arg("provider"),
                                py::arg("model"), py::arg("prompt_tokens"), py::arg("completion_tokens")));
    add_method(m, USAGE_TRACKER_CLASS, "get_usage_stats",
               py::cpp_function(&get_usage_stats, py::name("get_usage_stats"), py::arg("self")));
    // Called without a prefix, the heading reads "=== 현재까지 사용량 통계 ===".
    add_method(m, USAGE_TRACKER_CLASS, "print_current_stats",
               py::cpp_function(&print_current_stats, py::name("print_current_stats"), py::arg("self"),
                                py::arg("prefix") = "현재까지"));
}

}  // namespace

PLANCRAFT_BINDING(70, register_usage_tracker);

}  // namespace plancraft::bind
