# ZIP archives (office documents) for common/zip_reader.cpp.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(common PUBLIC PkgConfig::LIBZIP)
