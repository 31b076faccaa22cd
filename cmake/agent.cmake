# Helpers shared by every folder of the project.

# Adds every sub-folder of the current folder that has a CMake file.
function(agent_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A Qt plug-in of the agent: a module without the "lib" prefix, written to
# bin/plugindlls (or to OUTPUT_DIR), finding the shared libraries of bin/
# through its run path.
#   agent_add_plugin(name SOURCES ... [LIBS ...] [OUTPUT_DIR dir])
function(agent_add_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR ${AGENT_PLUGIN_DIR})
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  file(RELATIVE_PATH rel ${ARG_OUTPUT_DIR} ${AGENT_BIN_DIR})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR}
    INSTALL_RPATH "$ORIGIN;$ORIGIN/${rel}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A Qt Test program run by CTest, with the offscreen platform and the
# build's bin/ folder at hand.
#   agent_add_test(name SOURCES ... [LIBS ...] [ENV VAR=value ...] [TIMEOUT s])
function(agent_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin
    INSTALL_RPATH "$ORIGIN;$ORIGIN/../../bin")
  # Helpers that tests of several folders share live in tests/support.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    AGENT_BIN_DIR="${AGENT_BIN_DIR}"
    AGENT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    AGENT_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Instrumented code runs several times slower.
  if(AGENT_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  # ctest's time-out is the one bound: Qt Test's own (five minutes for a
  # test function with all its rows) would cut a long table short.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=${ARG_TIMEOUT}000;${ARG_ENV}")
endfunction()
