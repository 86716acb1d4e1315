# PDF page text for common/pdf_text.cpp: poppler's C++ interface.
pkg_check_modules(POPPLER_CPP_COMMON REQUIRED IMPORTED_TARGET poppler-cpp)
target_link_libraries(common PUBLIC PkgConfig::POPPLER_CPP_COMMON)
