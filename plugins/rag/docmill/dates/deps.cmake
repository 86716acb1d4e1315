# Document dates: poppler's C++ interface reads a PDF's document information.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
target_link_libraries(docmill_logic PUBLIC PkgConfig::POPPLER_CPP)
