# libpq for the PostgreSQL client in common/pg/.
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
target_link_libraries(common PUBLIC PkgConfig::PQ)
