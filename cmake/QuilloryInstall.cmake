# The engine for programs outside this build: one shared library exporting the
# call interface (TdbCall.h, plain C), and its install with a CMake package
# (find_package(Quillory) gives Quillory::engine) and a pkg-config file
# (quillory.pc).
#
# The shared library is linked from the layers' own objects, which are compiled
# position independent for it: the engine is compiled once for both the static
# libraries (the program, the tools and the tests) and the shared one. Only the
# call interface's procedures are visible from it (the version script).

option(QUILLORY_BUILD_SHARED "Build and install the engine as a shared library" ON)
if(NOT QUILLORY_BUILD_SHARED)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILLORY_ENGINE_LAYERS tdb_foundation tdb_storage tdb_types tdb_files tdb_tables tdb_sql tdb_access tdb_query
    tdb_engine)
# The outside libraries the engine's code calls, for programs linking the static
# archive.
set(QUILLORY_STATIC_LINK_LIBS icui18n icuuc icudata nettle dl pthread stdc++ m)
set_target_properties(${QUILLORY_ENGINE_LAYERS} PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Position independent code would otherwise let every call between the engine's
# own functions be taken over by another library at load time, and so keep the
# compiler from inlining them; the version script exports the call interface alone,
# so nothing can take them over, and the static programs keep their speed.
foreach(layer ${QUILLORY_ENGINE_LAYERS})
  target_compile_options(${layer} PRIVATE -fno-semantic-interposition)
endforeach()
set(engine_objects)
foreach(layer ${QUILLORY_ENGINE_LAYERS})
  list(APPEND engine_objects $<TARGET_OBJECTS:${layer}>)
endforeach()

add_library(quillory_engine SHARED ${engine_objects})
# Linking the layers gives their outside libraries; nothing is taken from their
# archives, since the library holds every object itself.
target_link_libraries(quillory_engine PRIVATE tdb_engine)
target_include_directories(quillory_engine INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quillory>)
set_target_properties(quillory_engine PROPERTIES
  LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  OUTPUT_NAME quillory
  EXPORT_NAME engine)
# The C++ insides (templates of the standard library included) stay inside.
target_link_options(quillory_engine PRIVATE -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/install/quillory.map)
set_property(TARGET quillory_engine APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/install/quillory.map)
add_library(Quillory::engine ALIAS quillory_engine)

install(TARGETS quillory_engine EXPORT QuilloryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/engine/call/TdbCall.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillory)
install(EXPORT QuilloryTargets NAMESPACE Quillory:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quillory)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/QuilloryConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QuilloryConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quillory)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuilloryConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuilloryConfig.cmake ${CMAKE_BINARY_DIR}/QuilloryConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quillory)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/quillory.pc.in ${CMAKE_BINARY_DIR}/quillory.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quillory.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The same engine as one static archive for programs that link it in, merged
# from the layers' archives (nothing is compiled again). A program linking it
# needs the engine's outside libraries and the C++ runtime too: the
# pkg-config file quillory-static.pc and the target Quillory::engine_static name
# them.
set(static_archive ${CMAKE_BINARY_DIR}/libquillory.a)
set(static_script "create ${static_archive}\n")
set(static_inputs)
foreach(layer ${QUILLORY_ENGINE_LAYERS})
  string(APPEND static_script "addlib $<TARGET_FILE:${layer}>\n")
  list(APPEND static_inputs $<TARGET_FILE:${layer}>)
endforeach()
string(APPEND static_script "save\nend\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/libquillory.mri CONTENT "${static_script}")
add_custom_command(OUTPUT ${static_archive}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${static_archive}
  COMMAND sh -c "\"\$0\" -M < \"\$1\"" ${CMAKE_AR} ${CMAKE_BINARY_DIR}/libquillory.mri
  DEPENDS ${QUILLORY_ENGINE_LAYERS} ${static_inputs} ${CMAKE_BINARY_DIR}/libquillory.mri
  COMMENT "Merging the engine's layers into libquillory.a"
  VERBATIM)
add_custom_target(quillory_engine_static ALL DEPENDS ${static_archive})
install(FILES ${static_archive} DESTINATION ${CMAKE_INSTALL_LIBDIR})
list(JOIN QUILLORY_STATIC_LINK_LIBS " -l" static_libs_flags)
set(QUILLORY_STATIC_LIBS_PC "-l${static_libs_flags}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/quillory-static.pc.in ${CMAKE_BINARY_DIR}/quillory-static.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quillory-static.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A C program built against the installed library, once through pkg-config and
# once through the CMake package.
add_test(NAME install_c_program
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/install_c_program.sh ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND}
          ${CMAKE_C_COMPILER} ${CMAKE_CURRENT_LIST_DIR}/tests/tdbcall_program.c)
set_tests_properties(install_c_program PROPERTIES LABELS "engine" TIMEOUT 300)
if(QUILLORY_SANITIZE)
  # The engine's objects call the sanitizers' run-time: the C program links it too.
  set_tests_properties(install_c_program PROPERTIES
    ENVIRONMENT "CFLAGS=${QUILLORY_SANITIZER_FLAGS};LDFLAGS=${QUILLORY_SANITIZER_FLAGS}")
endif()
