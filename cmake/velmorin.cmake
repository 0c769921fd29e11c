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

# velmorin_test(NAME SOURCES... [DEPS ...] [LABELS label] [SERIAL])
# One GoogleTest binary whose cases CTest discovers. LABELS "threaded" marks
# tests that also run under ThreadSanitizer. Test discovery passes the
# properties on as plain words, so one label is all it can carry. SERIAL
# runs each case alone (windows on a display of their own whose timing should
# not depend on what else shares the cores).
function(velmorin_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS;LABELS" ${ARGN})
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "velmorin_test(${name}): give one label, not ${ARG_LABELS}")
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
                                             ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VELMORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             VELMORIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}"
                       RUN_SERIAL ${serial})
endfunction()

# velmorin_benchmark(NAME SOURCES... [DEPS ...])
function(velmorin_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
                                             ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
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
