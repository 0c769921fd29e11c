# Helpers shared by every folder's CMakeLists.txt.

# velmorin_library(NAME SOURCES... [DEPS ...])
# A static library of the sources in the current folder; includes resolve
# from src/ ("base/status.h") and from the generated folder.
function(velmorin_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# velmorin_test(NAME SOURCES... [DEPS ...] [LABELS label] [WINDOWS] [TIMEOUT seconds])
# One GoogleTest binary whose cases CTest discovers (cross-built for Windows:
# the binary as one test, run once). Test discovery passes the
# properties on as plain words, so one label is all a case can carry:
#   unit      (the default) runs in the normal and the AddressSanitizer build;
#   threaded  runs there and under ThreadSanitizer as well;
#   crypto    like unit (the container and key tests, to run on their own);
#   windows   (the default with WINDOWS) the normal build only.
# Tests added with add_test carry labels of their own (cli, server, e2e) and
# run in the normal build only, unless one of their labels is a word above
# (the server's protocol and race tests carry threaded). Each label gets a
# target velmorin_tests_<label> that builds its binaries. WINDOWS marks cases that drive windows (on a display of their
# own): each runs alone, so that a starting window's timing does not depend on
# what else shares the cores. TIMEOUT is the limit per
# case, 60 s unless given.
function(velmorin_test name)
  cmake_parse_arguments(ARG "WINDOWS" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "velmorin_test(${name}): give one label, not ${ARG_LABELS}")
  endif()
  if(NOT ARG_LABELS AND ARG_WINDOWS)
    set(ARG_LABELS windows)
  elseif(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
                                             ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VELMORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             VELMORIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT TARGET velmorin_tests_${ARG_LABELS})
    add_custom_target(velmorin_tests_${ARG_LABELS})
  endif()
  add_dependencies(velmorin_tests_${ARG_LABELS} ${name})
  set(properties LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_WINDOWS)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Under Wine every process start costs about a second: the whole binary
    # is one test, with the time of several cases.
    math(EXPR binary_timeout "${ARG_TIMEOUT} * 5")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties} TIMEOUT ${binary_timeout})
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# velmorin_python_test(NAME SCRIPT script LABELS label... TIMEOUT seconds
#                      [ENVIRONMENT VAR=value...])
# Runs a Python test script (with -v, in its own folder). The helpers the
# scripts share, the package velmorin_testing in tests/support, are
# importable through PYTHONPATH, set here once for every such test.
function(velmorin_python_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(folder ${ARG_SCRIPT} DIRECTORY)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${ARG_SCRIPT} -v WORKING_DIRECTORY ${folder})
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/support;${ARG_ENVIRONMENT}")
endfunction()

# velmorin_benchmark(NAME SOURCES... [DEPS ...])
function(velmorin_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
                                             ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# The subfolders this build has: on Windows those of the folders listed in
# VELMORIN_WINDOWS_FOLDERS (those ported so far) that exist here, elsewhere
# every subfolder with a CMakeLists.txt.
function(velmorin_add_platform_subfolders)
  if(WIN32)
    foreach(dir ${VELMORIN_WINDOWS_FOLDERS})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
      endif()
    endforeach()
  else()
    velmorin_add_subfolders()
  endif()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(velmorin_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
