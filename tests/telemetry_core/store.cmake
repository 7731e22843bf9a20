drovane_test(telemetry_core_store_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp ${CMAKE_CURRENT_LIST_DIR}/store_sqlite_test.cpp
  LIBS telemetry_core)
