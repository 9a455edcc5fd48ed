# Install rules (command, shared library, public header, pkg-config file,
# CMake package, man page, documents) and the Debian package built by CPack.
if(NOT TARGET quorvex)
    return()  # no ELF shared library in this configuration (Windows)
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvex)
set(QUORVEX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvex)
set(QUORVEX_GEN_DIR ${PROJECT_BINARY_DIR}/install)

# Programs that include the public header need C++17 (inline variables).
target_compile_features(quorvex INTERFACE cxx_std_17)

# The library with its SONAME symlinks (libquorvex.so.1, libquorvex.so).
install(TARGETS quorvex EXPORT QuorvexTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT quorvex COMPONENT quorvex
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvex/quorvex.h ${PROJECT_SOURCE_DIR}/include/quorvex/quorvex_stream.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvex COMPONENT quorvex)

if(TARGET quorvex_cli)
    # Outside the system library folders the command finds the library
    # through a path relative to itself, so any --prefix works.
    list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} system_libdir)
    if(system_libdir EQUAL -1)
        file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
        set_target_properties(quorvex_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
    endif()
    install(TARGETS quorvex_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quorvex)
endif()

# CMake package: find_package(Quorvex) gives the imported target Quorvex::quorvex.
install(EXPORT QuorvexTargets NAMESPACE Quorvex:: DESTINATION ${QUORVEX_CMAKE_DIR} COMPONENT quorvex)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvexConfig.cmake.in
                              ${QUORVEX_GEN_DIR}/QuorvexConfig.cmake INSTALL_DESTINATION ${QUORVEX_CMAKE_DIR})
write_basic_package_version_file(${QUORVEX_GEN_DIR}/QuorvexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${QUORVEX_GEN_DIR}/QuorvexConfig.cmake ${QUORVEX_GEN_DIR}/QuorvexConfigVersion.cmake
        DESTINATION ${QUORVEX_CMAKE_DIR} COMPONENT quorvex)

# pkg-config file. Its prefix is the one in force when installing (so
# `cmake --install --prefix DIR` gets a file that points into DIR); the other
# folders are stored relative to it when they are relative.
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
        set(QUORVEX_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
        set(QUORVEX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
set(QUORVEX_PC_PREFIX "@QUORVEX_PC_PREFIX@")  # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvex.pc.in ${QUORVEX_GEN_DIR}/quorvex.pc.in @ONLY)
install(CODE "
    file(READ \"${QUORVEX_GEN_DIR}/quorvex.pc.in\" pc)
    string(REPLACE \"@QUORVEX_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
    file(WRITE \"${QUORVEX_GEN_DIR}/quorvex.pc\" \"\${pc}\")" COMPONENT quorvex)
install(FILES ${QUORVEX_GEN_DIR}/quorvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT quorvex)

# Man page and Debian changelog, compressed as Debian installs them.
find_program(QUORVEX_GZIP gzip)
set(QUORVEX_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/quorvex.1)
set(QUORVEX_DEB_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
if(QUORVEX_GZIP)
    add_custom_command(OUTPUT ${QUORVEX_GEN_DIR}/quorvex.1.gz
                       COMMAND ${QUORVEX_GZIP} -9 -n -c ${QUORVEX_MAN_PAGE} > ${QUORVEX_GEN_DIR}/quorvex.1.gz
                       DEPENDS ${QUORVEX_MAN_PAGE} VERBATIM)
    add_custom_command(OUTPUT ${QUORVEX_GEN_DIR}/changelog.Debian.gz
                       COMMAND ${QUORVEX_GZIP} -9 -n -c ${QUORVEX_DEB_CHANGELOG} > ${QUORVEX_GEN_DIR}/changelog.Debian.gz
                       DEPENDS ${QUORVEX_DEB_CHANGELOG} VERBATIM)
    add_custom_target(quorvex_install_files ALL
                      DEPENDS ${QUORVEX_GEN_DIR}/quorvex.1.gz ${QUORVEX_GEN_DIR}/changelog.Debian.gz)
    install(FILES ${QUORVEX_GEN_DIR}/quorvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quorvex)
else()
    install(FILES ${QUORVEX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quorvex)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${QUORVEX_DOC_DIR} COMPONENT quorvex)

# Files only the Debian package carries: excluded from a plain
# `cmake --install`, installed by CPack, which asks for both components.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${QUORVEX_DOC_DIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quorvex COMPONENT deb EXCLUDE_FROM_ALL)
if(QUORVEX_GZIP)
    install(FILES ${QUORVEX_GEN_DIR}/changelog.Debian.gz DESTINATION ${QUORVEX_DOC_DIR} COMPONENT deb EXCLUDE_FROM_ALL)
endif()

# Debian package: cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (so the library goes to the multiarch folder).
set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quorvex developers")
set(CPACK_PACKAGE_CONTACT "The Quorvex developers <quorvex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MPEG-2 video bit-rate reducer that works without decoding")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvex makes MPEG-2 and MPEG-1 video elementary streams smaller without
decoding them to pixels. Headers and all slice and macroblock syntax are
copied bit for bit; the DCT coefficients of every block are thinned by
fixed rules and written again with the standard variable-length codes.
The output is a valid stream that every decoder plays.

This package holds the quorvex command, the shared library libquorvex.so.1
and what programs need to build against it: the public header, a
pkg-config file and a CMake package.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};quorvex;quorvex;/" "${PROJECT_BINARY_DIR};quorvex;deb;/")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The command's own library is found in the package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
# shlibs and symbols files for programs built against libquorvex.so.1, and
# the ldconfig trigger that Debian asks for (CPack's maintainer scripts also
# call ldconfig; see the lintian overrides).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/shlibs
    ${CMAKE_CURRENT_LIST_DIR}/debian/symbols ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
