#include "plugins/rag/docmill/processor/office_converter.hpp"

#include <mutex>

#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill {

namespace {

std::mutex &converter_mu() {
    static auto *mu = new std::mutex();
    return *mu;
}

}  // namespace

bool conversion_switched_on(const common::Value &v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        const auto &s = v.get_ref<const std::string &>();
        return !(s == "no" || s == "false" || s.empty());
    }
    return true;
}

void ensure_office_converter(OfficeConverterSlot &slot, bool force_init) {
    std::lock_guard<std::mutex> lock(converter_mu());
    if (slot.filled()) return;

    common::Value settings = get_rag_settings();
    auto it = settings.find("force_pdf_conversion");
    common::Value flag = it != settings.end() ? *it : common::Value("false");
    if (!force_init && !conversion_switched_on(flag)) {
        logger().info("LibreOffice initialization skipped (force_pdf_conversion disabled)");
        return;
    }
    logger().info(force_init ? "Initializing LibreOfficeManager for intelligence mode (Durivov)..."
                             : "Initializing LibreOfficeManager on demand...");
    try {
        slot.fill();
        logger().info("LibreOfficeManager initialized successfully");
        return;
    } catch (const std::exception &e) {
        logger().info(std::string("Warning: LibreOfficeManager initialization failed: ") + e.what());
        logger().info("HWP to PDF conversion will not be available");
    }
    slot.clear();
}

}  // namespace docmill
