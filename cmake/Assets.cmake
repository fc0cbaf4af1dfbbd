# The page and its embedded asset table.
#
# velk_page_dist(OUT_VAR) builds the page in ui/ (npm ci when the lock file
# changes, npm run build when a page source changes) and sets OUT_VAR to the
# folder of its output, with a target `velk_page` that stands for the build.
# Without ui/package.json the small fixture page of the context tests stands
# in, so the program still builds.
#
# velk_asset_table(OUTPUT DIR FUNCTION [ICON png ICON_FUNCTION name]
#                  [DEPENDS ...]) runs asset_gen over DIR into the C++ file
# OUTPUT.

if(NOT TARGET asset_gen)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/asset_gen ${PROJECT_BINARY_DIR}/tools/asset_gen)
endif()

function(velk_page_dist out_var)
  set(ui ${PROJECT_SOURCE_DIR}/ui)
  if(NOT EXISTS ${ui}/package.json)
    message(STATUS "velk: no ui/package.json, the window shows the fixture page")
    set(${out_var} ${PROJECT_SOURCE_DIR}/tests/context/fixture_page PARENT_SCOPE)
    if(NOT TARGET velk_page)
      add_custom_target(velk_page)
    endif()
    return()
  endif()
  find_program(NPM npm REQUIRED)
  set(stamps ${PROJECT_BINARY_DIR}/ui)
  add_custom_command(
    OUTPUT ${stamps}/npm-ci.stamp
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/npm-ci.stamp
    DEPENDS ${ui}/package.json ${ui}/package-lock.json
    WORKING_DIRECTORY ${ui}
    COMMENT "Installing the page's packages (npm ci)"
    VERBATIM)
  # The payment page's address goes into the page at build time; the file
  # is rewritten only when the setting changes, so a change rebuilds the page.
  set(VELK_PAYMENT_URL "" CACHE STRING "https address of the payment page the page opens (empty: none)")
  file(CONFIGURE OUTPUT ${stamps}/payment-url.txt CONTENT "${VELK_PAYMENT_URL}")
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
    ${ui}/src/* ${ui}/public/* ${ui}/index.html ${ui}/*.config.ts ${ui}/*.config.js
    ${ui}/tsconfig*.json)
  list(FILTER page_sources EXCLUDE REGEX "\\.test\\.(ts|tsx)$")
  add_custom_command(
    OUTPUT ${stamps}/page-build.stamp
    COMMAND ${CMAKE_COMMAND} -E env VELK_PAYMENT_URL=${VELK_PAYMENT_URL} ${NPM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/page-build.stamp
    DEPENDS ${stamps}/npm-ci.stamp ${page_sources} ${stamps}/payment-url.txt
    WORKING_DIRECTORY ${ui}
    COMMENT "Building the page (npm run build)"
    VERBATIM)
  if(NOT TARGET velk_page)
    add_custom_target(velk_page DEPENDS ${stamps}/page-build.stamp)
  endif()
  set_property(GLOBAL PROPERTY VELK_PAGE_STAMP ${stamps}/page-build.stamp)
  set(${out_var} ${ui}/dist PARENT_SCOPE)
endfunction()

function(velk_asset_table)
  cmake_parse_arguments(A "" "OUTPUT;DIR;FUNCTION;ICON;ICON_FUNCTION" "DEPENDS" ${ARGN})
  set(args --dir ${A_DIR} --out ${A_OUTPUT} --function ${A_FUNCTION})
  if(A_ICON)
    list(APPEND args --icon ${A_ICON} --icon-function ${A_ICON_FUNCTION})
  endif()
  # The fixture's files are known at configure time; a built page's are not,
  # so its table depends on the build stamp instead: the file, not only the
  # target, or a rebuilt page would leave the old table in the program.
  file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS ${A_DIR}/*)
  set(depends ${A_DEPENDS})
  get_property(page_stamp GLOBAL PROPERTY VELK_PAGE_STAMP)
  if("velk_page" IN_LIST A_DEPENDS AND page_stamp)
    list(APPEND depends ${page_stamp})
  endif()
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND asset_gen ${args}
    DEPENDS asset_gen ${dir_files} ${depends}
    COMMENT "Embedding ${A_DIR} as an asset table"
    VERBATIM)
endfunction()
