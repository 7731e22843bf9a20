# drovane_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ONE_CASE])
# One GoogleTest executable per module topic; each test case becomes a CTest test, and the whole executable
# is one more (<name>_whole, labelled "whole" besides its own labels). ONE_CASE marks an executable of a
# single case, whose whole run would only repeat that case.
function(drovane_test name)
  cmake_parse_arguments(T "ONE_CASE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A stress suite loads the disk by itself; beside other suites it would measure them, not itself.
  if("stress" IN_LIST T_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
  endif()
  if(NOT T_ONE_CASE)
    drovane_whole_test(${name} "${T_LABELS}")
  endif()
endfunction()

# Every case of the executable in one process, as a developer runs it: a case that leaves process state
# behind (a broken lock, a saved item) fails the next one here, though each passes in a process of its own.
# Like the discovered cases, an executable a tree does not build stands in the list as <name>_whole_NOT_BUILT.
function(drovane_whole_test name labels)
  get_property(emulator TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  set(command "")
  foreach(part IN LISTS emulator)
    string(APPEND command " [==[${part}]==]")
  endforeach()
  set(properties "LABELS [==[${labels};whole]==] WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]")
  if("stress" IN_LIST labels)
    string(APPEND properties " RUN_SERIAL TRUE")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_whole.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${name}>]==])
  add_test([==[${name}_whole]==]${command} [==[$<TARGET_FILE:${name}>]==])
  set_tests_properties([==[${name}_whole]==] PROPERTIES ${properties})
else()
  add_test([==[${name}_whole_NOT_BUILT]==] [==[${name}_whole_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
