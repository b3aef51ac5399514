# What `cmake --install` puts under the prefix: the public headers, the shared
# and static libraries, the tool, nuvra.pc, the CMake package and the licence.
# The test interface (corvane_test) is never installed.
include(CMakePackageConfigHelpers)

if(NOT WIN32)
  # libnuvra.a beside libnuvra.so; Windows keeps distinct names for its import libraries.
  set_target_properties(nuvra_static PROPERTIES OUTPUT_NAME nuvra)
  set_target_properties(corvane_static PROPERTIES OUTPUT_NAME corvane)
endif()
set_target_properties(nuvra_static PROPERTIES EXPORT_NAME nuvra_static)
set_target_properties(corvane_static PROPERTIES EXPORT_NAME corvane_static)

install(TARGETS nuvra corvane nuvra_static corvane_static
        EXPORT nuvraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET nuvractl)
  install(TARGETS nuvractl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${NUVRA_DIR}/include/nuvra.h ${NUVRA_DIR}/include/nuvra_fs.h ${NUVRA_DIR}/include/nuvra_check.h ${NUVRA_DIR}/include/nuvra_result_text.h
              ${NUVRA_DIR}/include/nuvra_code_page.h ${NUVRA_DIR}/include/corvane.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${NUVRA_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nuvra)

set(NUVRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nuvra)
install(EXPORT nuvraTargets NAMESPACE nuvra:: DESTINATION ${NUVRA_CMAKE_DIR})
configure_package_config_file(${NUVRA_DIR}/cmake/nuvraConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/nuvraConfig.cmake INSTALL_DESTINATION ${NUVRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nuvraConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nuvraConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/nuvraConfigVersion.cmake
        DESTINATION ${NUVRA_CMAKE_DIR})

# nuvra.pc finds the prefix from its own place, so that `cmake --install
# --prefix P` gives a working file under any P.
file(RELATIVE_PATH NUVRA_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${NUVRA_DIR}/cmake/nuvra.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nuvra.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nuvra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The same names for a project that adds this one as a subdirectory.
add_library(nuvra::nuvra ALIAS nuvra)
add_library(nuvra::corvane ALIAS corvane)
add_library(nuvra::nuvra_static ALIAS nuvra_static)
add_library(nuvra::corvane_static ALIAS corvane_static)
