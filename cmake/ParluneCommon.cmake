# Shared build helpers: warnings, ccache, test registration and folder discovery.

find_program(PARLUNE_CCACHE ccache)
if(PARLUNE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${PARLUNE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PARLUNE_CCACHE})
endif()

set(PARLUNE_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(PARLUNE_SANITIZE)
  add_compile_options(-fsanitize=${PARLUNE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PARLUNE_SANITIZE})
endif()
# The thread sanitizer slows the threaded kernels several times over: its tests, GoogleTest's and Qt's,
# get longer to finish.
set(PARLUNE_TIMEOUT_FACTOR 1)
if(PARLUNE_SANITIZE MATCHES "thread")
  set(PARLUNE_TIMEOUT_FACTOR 4)
endif()

# Per-target warnings; the project's own targets call this, third-party code is never touched.
function(parlune_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor
      -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>
    # GCC's local shadowing check has no clang spelling; clang passes over the GCC-only groups that
    # the sources silence in their pragmas.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-unknown-warning-option>)
  if(PARLUNE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A Qt-free library whose headers are included as "folder/Header.h" from the repository root.
function(parlune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  parlune_warnings(${name})
endfunction()

# A GoogleTest executable registered with ctest. LABELS defaults to "unit". WRAPPER is a program that
# runs the test inside a private server it starts and stops (a Secret Service, a sound server).
# AUTOMOC is on where Qt is found, so Qt types may appear in any test of a Qt folder.
function(parlune_gtest name)
  if(NOT PARLUNE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;WRAPPER" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(TARGET Qt6::Core)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  parlune_warnings(${name})
  # As the Qt tests below: an empty HOME that must stay empty.
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-with-empty-home.sh ${ARG_WRAPPER} $<TARGET_FILE:${name}>
    --gtest_brief=1)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${PARLUNE_TIMEOUT_FACTOR}")
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# A Qt Test executable (offscreen) registered with ctest, with AUTOMOC on; arguments as parlune_gtest.
# Qt's caches (compiled QML, shaders) go to a folder of the build, never into the caches of the user
# running the tests.
function(parlune_qttest name)
  if(NOT PARLUNE_BUILD_TESTS)
    return()
  endif()
  # WRAPPER: the command (and its arguments) the test binary runs under.
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test)
  parlune_warnings(${name})
  # Every Qt test runs with an empty HOME that must stay empty: Qt's caches (compiled QML, shaders) and
  # whatever a test writes belong in the build or in temporary folders, never in the user's home.
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-with-empty-home.sh ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${PARLUNE_TIMEOUT_FACTOR}")
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.cache;${ARG_ENVIRONMENT}")
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, in name order,
# so that new components need no edit of a shared list.
function(parlune_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
