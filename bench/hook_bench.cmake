# The hook run against its floors, measured in the same run: a static no-op process and one durable commit.
add_executable(hook_bench_noop ${CMAKE_CURRENT_SOURCE_DIR}/hook_bench/noop.c)
target_link_options(hook_bench_noop PRIVATE -static)
# The same nothing, loading what drovane loads: the floor that dynamic linking alone sets.
add_executable(hook_bench_noop_linked ${CMAKE_CURRENT_SOURCE_DIR}/hook_bench/noop.c)
if(DROVANE_SQLITE_ARCHIVE AND DROVANE_NETTLE_ARCHIVE)
  # drovane links these two in; what it still maps is the C++ runtime.
  target_link_options(hook_bench_noop_linked PRIVATE -Wl,--no-as-needed)
  target_link_libraries(hook_bench_noop_linked PRIVATE stdc++ m)
else()
  target_link_options(hook_bench_noop_linked PRIVATE -Wl,--no-as-needed)
  target_link_libraries(hook_bench_noop_linked PRIVATE SQLite::SQLite3 PkgConfig::NETTLE stdc++ m)
endif()
add_executable(hook_bench_reference ${CMAKE_CURRENT_SOURCE_DIR}/hook_bench/reference.cpp)
target_link_libraries(hook_bench_reference PRIVATE SQLite::SQLite3)

target_link_libraries(hook_bench PRIVATE skill_monitor SQLite::SQLite3)
target_compile_definitions(hook_bench PRIVATE
  DROVANE_EXECUTABLE="$<TARGET_FILE:drovane>"
  NOOP_EXECUTABLE="$<TARGET_FILE:hook_bench_noop>"
  NOOP_LINKED_EXECUTABLE="$<TARGET_FILE:hook_bench_noop_linked>"
  REFERENCE_EXECUTABLE="$<TARGET_FILE:hook_bench_reference>")
add_dependencies(hook_bench drovane hook_bench_noop hook_bench_noop_linked hook_bench_reference)
