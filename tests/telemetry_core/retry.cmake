drovane_test(telemetry_core_retry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/retry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/retry_store_test.cpp
  LIBS telemetry_core)
