# Runs the embed tool (cmake -P) under the page build's lock, so it never reads a half-written build.
# Inputs: WEB_DIR, TOOL, DIST, OUTPUT.
if(EXISTS "${WEB_DIR}/node_modules")
  file(LOCK "${WEB_DIR}/node_modules/.drovane-page.lock" GUARD PROCESS TIMEOUT 600)
endif()
execute_process(COMMAND "${TOOL}" "${DIST}" "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embed_page could not embed ${DIST} (${rc}).")
endif()
