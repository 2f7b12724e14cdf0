# Helpers shared by the folders' CMakeLists.
#
# quillory_library(NAME [DEPS lib...] [PUBLIC_LIBS lib...] [SOURCES glob...] [EXCLUDE glob...])
#   One static library from the folder's *.cpp files (tests/ excluded), or from the
#   files matching SOURCES, less those matching EXCLUDE (a folder that holds two
#   layers builds one library per layer). Only the folder itself is on its public
#   include path, so a folder can include the headers of the libraries it names in
#   DEPS and of nothing else.
#
# quillory_tests(LIB lib [LIBS extra...] [LABEL label])
#   One GoogleTest program per tests/test_*.cpp of the folder (quillory_test),
#   named LIB_test_<file>, linked with LIB and LIBS, with the folder's tests/ on its
#   include path, labelled LABEL (default: the library name).
#
# quillory_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
#   One GoogleTest program NAME from SOURCES, linked with LIBS and GoogleTest's
#   main, and registered with CTest under the same name (time-out QUILLORY_TEST_TIMEOUT). Build one
#   with `ninja -C build-test NAME` and run it as build-test/<folder>/NAME, or
#   through `ctest --test-dir build-test -R NAME`.

# The test programs' own code is compiled without optimisation. With the
# sanitizers' checks an optimised test file takes about four times as long to
# compile (GoogleTest's assertion macros expand into a great deal of checked
# code), while a test spends its time in the libraries it calls, which keep the
# build type's level.
set(QUILLORY_TEST_COMPILE_OPTIONS -O0 CACHE STRING
    "Compile options of the test programs' own sources (the libraries keep the build type's)")

# A test that runs longer than this has hung. The sanitizers' checks make the
# engine two to four times slower, and the fault sweeps run for minutes under them.
if(QUILLORY_SANITIZE)
  set(QUILLORY_TEST_TIMEOUT 900)
else()
  set(QUILLORY_TEST_TIMEOUT 300)
endif()

function(quillory_library name)
  cmake_parse_arguments(Q "" "" "DEPS;PUBLIC_LIBS;SOURCES;EXCLUDE" ${ARGN})
  if(NOT Q_SOURCES)
    set(Q_SOURCES *.cpp)
  endif()
  list(TRANSFORM Q_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  file(GLOB srcs CONFIGURE_DEPENDS ${Q_SOURCES})
  foreach(pattern ${Q_EXCLUDE})
    file(GLOB excluded CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    if(excluded)
      list(REMOVE_ITEM srcs ${excluded})
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} ${Q_PUBLIC_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Q_DEPS} ${Q_PUBLIC_LIBS})
  endif()
endfunction()

function(quillory_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QUILLORY_TEST_COMPILE_OPTIONS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT ${QUILLORY_TEST_TIMEOUT})
endfunction()

function(quillory_tests)
  cmake_parse_arguments(Q "" "LIB;LABEL" "LIBS" ${ARGN})
  if(NOT Q_LABEL)
    set(Q_LABEL ${Q_LIB})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${Q_LIB}_${base})
    quillory_test(${exe} SOURCES ${t} LIBS ${Q_LIB} ${Q_LIBS} LABELS ${Q_LABEL})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endforeach()
endfunction()
