// The office converter as the conversion routes reach it: through the
// processor's get_libreoffice_manager() and the object it gives, so a host's
// own converter (or a test double) is called the same way as ours.
#include "plugins/rag/docmill/module/host_office.hpp"

#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"

namespace docmill::bind {

namespace {

using common::py_util::call_python;
using common::py_util::truthy;
using namespace pybind11::literals;
namespace ex = docmill::extract;

class PyConverterHandle final : public ex::ConverterHandle {
  public:
    explicit PyConverterHandle(py::object manager) : manager_(std::move(manager)) {}
    // The manager is released while the GIL is held here; left to the member's own destructor,
    // that would happen after the GIL was given up.
    ~PyConverterHandle() override {
        py::gil_scoped_acquire gil;
        manager_ = py::object();
    }

    void kill_existing_processes() override {
        call_python([&] { manager_.attr("_kill_existing_processes")(); });
    }

    ex::ConversionAnswer convert_to_pdf(const std::string &path, int64_t timeout) override {
        return call_python([&] {
            py::object r = manager_.attr("convert_to_pdf")(path_str(path), "timeout"_a = timeout);
            // `success, pdf_path = r`: any iterable of exactly two values.
            py::list items = py::list(py::iter(r));
            // The messages follow Python's own unpacking errors: three items give "too many values
            // to unpack (expected 2)", one item gives "not enough values to unpack (expected 2,
            // got 1)".
            if (py::len(items) != 2) {
                const bool more = py::len(items) > 2;
                throw common::ValueError(more ? "too many values to unpack (expected 2)"
                                              : "not enough values to unpack (expected 2, got " +
                                                    std::to_string(py::len(items)) + ")");
            }
            ex::ConversionAnswer answer;
            answer.success = truthy(items[0]);
            py::object p = items[1];
            // A None or empty path leaves answer.pdf_path at its default, even if `success` is
            // true, so the two fields have to be checked separately. A truthy path that is not a
            // str, such as bytes or a Path object, raises TypeError.
            if (truthy(p)) {
                if (!PyUnicode_Check(p.ptr()))
                    throw common::TypeError("stat: path should be string, not " + common::py_util::type_name(p));
                answer.pdf_path = path_bytes(p);
            }
            return answer;
        });
    }

  private:
    py::object manager_;
};

}  // namespace

std::shared_ptr<ex::ConverterHandle> converter_handle_of(py::handle processor, bool force_init) {
    return call_python([&]() -> std::shared_ptr<ex::ConverterHandle> {
        py::object getter = processor.attr("get_libreoffice_manager");
        // The keyword is passed only when true, so a processor whose getter takes no arguments
        // still works for the plain call.
        py::object m = force_init ? getter("force_init"_a = true) : getter();
        // Any falsy manager, not just None, is treated as no converter.
        if (!truthy(m)) return nullptr;
        return std::make_shared<PyConverterHandle>(std::move(m));
    });
}

PyConverterSlot::~PyConverterSlot() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

bool PyConverterSlot::filled() {
    // A processor without the attribute and one that holds None both count as unfilled.
    return call_python([&] { return !py::getattr(self_, "libreoffice_manager", py::none()).is_none(); });
}

void PyConverterSlot::fill() {
    // The converter is constructed before the assignment, so if its constructor raises, the slot
    // keeps what it had.
    call_python([&] { self_.attr("libreoffice_manager") = core_module().attr("LibreOfficeManager")(); });
}

void PyConverterSlot::clear() {
    // Drops the slot's reference and leaves None behind, which filled() reads as empty.
    call_python([&] { self_.attr("libreoffice_manager") = py::none(); });
}

}  // namespace docmill::bind
