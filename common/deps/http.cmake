# libcurl for the HTTP client in common/http/.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(common PUBLIC PkgConfig::CURL)
