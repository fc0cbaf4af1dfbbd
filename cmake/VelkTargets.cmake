# Shared settings for our own targets.

add_library(velk_warnings INTERFACE)
# -Wmismatched-new-delete: g++ 12 reports Asio's coroutine frames (allocated
# and freed by the frame's own operators) as mismatched, a false positive
# that any file with a coroutine can meet. Every target of ours links
# velk_warnings, so this one flag covers them all; no file turns it off with
# a pragma of its own. (The address sanitizer build still catches a real
# new/delete mismatch.)
target_compile_options(velk_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  -Wno-mismatched-new-delete)

# velk_test(NAME SOURCES a.cpp ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PROPERTIES k v ...]
#           [LAUNCHER cmd args...])
# One GoogleTest executable; each case becomes a CTest test, discovered when
# CTest runs (so building never needs root or a display).
# Labels: unit (default), root (needs root and network namespaces),
# display (needs an X server, e.g. Xvfb), browser (needs chromium),
# peer (talks to a real third-party program).
# LAUNCHER: a command that runs the test program (discovery included), e.g.
# a script that gives it a private D-Bus session.
function(velk_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES;LAUNCHER" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE velk_test_support ${T_LIBS}
    GTest::gmock GTest::gtest GTest::gtest_main velk_warnings)
  if(T_LAUNCHER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  # gtest_discover_tests flattens a list of labels, so every label after the
  # first would be lost: a second include file, read after the discovery's
  # own, labels the discovered tests again with the whole list.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# VELK_SANITIZE ("address;undefined"): every target of ours is built with
# those sanitizers, for a separate build tree (the "asan" preset). Suites
# that build with ThreadSanitizer of their own (names containing "_tsan_")
# cannot combine with it and are left out of that tree.
set(VELK_SANITIZE "" CACHE STRING "Sanitizers for all of our targets, e.g. address;undefined")

function(velk_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    velk_targets_below(${child} child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(velk_apply_sanitizers)
  if(NOT VELK_SANITIZE)
    return()
  endif()
  list(JOIN VELK_SANITIZE "," kinds)
  velk_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    if(target MATCHES "_tsan_")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      continue()
    endif()
    target_compile_options(${target} PRIVATE -fsanitize=${kinds} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${kinds})
  endforeach()
endfunction()
