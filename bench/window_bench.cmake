# The real window in this process (the window layer's test build, which can reload its page); the
# accessibility client is this program started again.
pkg_check_modules(DROVANE_BENCH_ATSPI REQUIRED IMPORTED_TARGET atspi-2)
target_link_libraries(window_bench PRIVATE drovane_shell skill_monitor_cloud drovane_account drovane_update
  drovane_service drovane_platform_page_testing skill_packages skill_monitor skill_monitor_testing skill_registry
  claude_adapter telemetry_core support PkgConfig::DROVANE_BENCH_ATSPI)

# Not a test: `cmake --build build --target window_bench_run` prints the figures, on a private X server and
# session bus with the accessibility bridge on.
add_custom_target(window_bench_run
  COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- $<TARGET_FILE:window_bench>
  DEPENDS window_bench
  USES_TERMINAL)
