# Runs the page build (cmake -P), one at a time across build folders, since they share web/dist-drovane.
# Inputs: WEB_DIR, NPM, and the backend's settings that the page shares: WEBSITE_ORIGIN, SERVICE_ORIGIN,
# DASHBOARD_ORIGIN, API_KEY_PREFIX.
if(NOT EXISTS "${WEB_DIR}/node_modules")
  message(FATAL_ERROR "web/node_modules is missing: run scripts/setup.sh (or `npm ci` in web/) before building the page.")
endif()
if(NOT NPM)
  message(FATAL_ERROR "npm was not found when the build was configured: run scripts/setup.sh, then configure again.")
endif()
file(LOCK "${WEB_DIR}/node_modules/.drovane-page.lock" GUARD PROCESS TIMEOUT 600)
set(ENV{DROVANE_WEBSITE_ORIGIN} "${WEBSITE_ORIGIN}")
set(ENV{DROVANE_SERVICE_ORIGIN} "${SERVICE_ORIGIN}")
set(ENV{DROVANE_DASHBOARD_ORIGIN} "${DASHBOARD_ORIGIN}")
set(ENV{DROVANE_API_KEY_PREFIX} "${API_KEY_PREFIX}")
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "`npm run build` in web/ failed (${rc}).")
endif()
