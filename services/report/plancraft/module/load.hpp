// The report module's load: what importing services.report.plancraft does,
// step by step, into the package module's namespace.
#pragma once

#include "common/py/pybind.hpp"

namespace plancraft::bind {

// Runs the load for `package` (the package module being imported). A second
// call for the same module object does nothing; for another module object it
// raises RuntimeError. A failed load leaves no load state behind, so the next
// import runs it again.
void run_load(py::module_ &core, py::module_ package);

constexpr const char *REINIT_MESSAGE =
    "Module 'plancraft' has already been imported. Re-initialisation is not supported.";

// "services.report.plancraft" as the loaded package calls itself.
std::string package_name();

}  // namespace plancraft::bind
