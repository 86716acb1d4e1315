# hiredis for the Redis client in common/redis/.
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
target_link_libraries(common PUBLIC PkgConfig::HIREDIS)
