# Runs `npm ci` in UI_DIR unless node_modules holds the packages of the
# current lock file (npm writes node_modules/.package-lock.json on install).

set(installed "${UI_DIR}/node_modules/.package-lock.json")
set(lock "${UI_DIR}/package-lock.json")

if(EXISTS "${installed}" AND NOT "${lock}" IS_NEWER_THAN "${installed}")
  message(STATUS "ui: npm packages are up to date")
  return()
endif()

message(STATUS "ui: installing npm packages (npm ci)")
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ui: npm ci failed (${result})")
endif()
