// load_env_file: the project-root .env into the environment, one line of
// outcome on sys.stdout, never raising an ordinary error.
#include "common/codecs.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/stdout.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/context/env_file.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

void print(const std::string &text) { common::py_util::print_line(py::str(text)); }

void load_env_file() {
    std::string root_dir = py::str(package().attr("root_dir"));
    std::string path = common::paths::join(root_dir, ".env");
    if (!common::paths::exists(path)) {
        print("[DEBUG] plancraft: .env 파일 없음: " + path);
        return;
    }
    try {
        translated([&] {
            // Each assignment goes through os.environ as soon as it is reached; a
            // refused name stops the reading with the earlier ones kept.
            std::string text = plancraft::read_utf8_text(path);
            for (const auto &[name, value] : context::env_assignments(text)) common::env::set(name, value);
        });
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        print("[DEBUG] plancraft: .env 로드 실패: " + common::py_util::str_of(e.value()));
        return;
    }
    print("[DEBUG] plancraft: .env 파일 로드됨: " + path);
}

void register_env_file(py::module_ &m) {
    add_function(
        m, "load_env_file",
        py::cpp_function(&load_env_file, py::name("load_env_file"), py::doc("프로젝트 루트의 .env 파일을 로드")));
}

}  // namespace

PLANCRAFT_BINDING(10, register_env_file);

}  // namespace plancraft::bind
