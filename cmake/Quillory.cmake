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
#   One GoogleTest executable per tests/test_*.cpp, each registered with CTest under
#   the file's name and labelled (default: the library name).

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

function(quillory_tests)
  cmake_parse_arguments(Q "" "LIB;LABEL" "LIBS" ${ARGN})
  if(NOT Q_LABEL)
    set(Q_LABEL ${Q_LIB})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${Q_LIB}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${Q_LIB} ${Q_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES LABELS ${Q_LABEL} TIMEOUT 300)
  endforeach()
endfunction()
