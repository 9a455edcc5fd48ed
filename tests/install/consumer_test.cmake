# Install-tree tests, run by ctest as `cmake -DSTEP=... -P consumer_test.cmake`.
#   STEP=install    installs the build into PREFIX, checks that exactly the
#                   public files arrived, and makes the reference output with
#                   the in-tree command
#   STEP=cmake      builds tests/install/consumer with find_package(Quorvex)
#   STEP=pkgconfig  builds the same host with `pkg-config --cflags --libs`
#                   (through its Makefile when make is installed)
# The consumers' output for INPUT must equal the reference byte for byte.
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}${err}")
    endif()
endfunction()

function(expect_same_output what produced)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/reference.out ${produced}
                    RESULT_VARIABLE differ)
    if(differ)
        message(FATAL_ERROR "${what}: ${produced} differs from the in-tree command's output")
    endif()
    message(STATUS "${what}: output identical to the in-tree command's")
endfunction()

set(PREFIX ${WORK}/prefix)
set(LIB ${PREFIX}/${LIBDIR})

if(STEP STREQUAL "install")
    file(REMOVE_RECURSE ${WORK})
    file(MAKE_DIRECTORY ${WORK})
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --config ${CONFIG})

    # Exactly the public files: no internal header, no static library, none
    # of the files only the Debian package carries.
    file(GLOB_RECURSE installed RELATIVE ${PREFIX} LIST_DIRECTORIES false ${PREFIX}/*)
    list(TRANSFORM installed REPLACE "QuorvexTargets-[a-z]+\\.cmake$" "QuorvexTargets-CONFIG.cmake")
    list(SORT installed)
    set(expected
        ${BINDIR}/quorvex
        ${DATADIR}/doc/quorvex/LICENSE
        ${DATADIR}/doc/quorvex/README.md
        ${INCLUDEDIR}/quorvex/quorvex.h
        ${INCLUDEDIR}/quorvex/quorvex_stream.h
        ${LIBDIR}/cmake/Quorvex/QuorvexConfig.cmake
        ${LIBDIR}/cmake/Quorvex/QuorvexConfigVersion.cmake
        ${LIBDIR}/cmake/Quorvex/QuorvexTargets-CONFIG.cmake
        ${LIBDIR}/cmake/Quorvex/QuorvexTargets.cmake
        ${LIBDIR}/libquorvex.so
        ${LIBDIR}/libquorvex.so.1
        ${LIBDIR}/libquorvex.so.${VERSION}
        ${LIBDIR}/pkgconfig/quorvex.pc
        ${MANDIR}/man1/${MAN_PAGE})
    list(SORT expected)
    if(NOT installed STREQUAL expected)
        string(REPLACE ";" "\n  " installed "${installed}")
        string(REPLACE ";" "\n  " expected "${expected}")
        message(FATAL_ERROR "installed:\n  ${installed}\nexpected:\n  ${expected}")
    endif()

    # The SONAME chain, and the header as it is in the tree.
    file(READ_SYMLINK ${LIB}/libquorvex.so link_so)
    file(READ_SYMLINK ${LIB}/libquorvex.so.1 link_so1)
    execute_process(COMMAND ${READELF} -d ${LIB}/libquorvex.so.${VERSION} OUTPUT_VARIABLE dynamic)
    string(REGEX MATCH "Library soname: \\[([^]]*)\\]" soname "${dynamic}")
    set(soname "${CMAKE_MATCH_1}")
    if(NOT link_so STREQUAL "libquorvex.so.1" OR NOT link_so1 STREQUAL "libquorvex.so.${VERSION}"
       OR NOT soname STREQUAL "libquorvex.so.1")
        message(FATAL_ERROR "libquorvex.so -> ${link_so}, libquorvex.so.1 -> ${link_so1}, SONAME ${soname}")
    endif()
    foreach(header quorvex.h quorvex_stream.h)
        run(${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/include/quorvex/${header}
            ${PREFIX}/${INCLUDEDIR}/quorvex/${header})
    endforeach()
    file(STRINGS ${LIB}/pkgconfig/quorvex.pc pc_prefix REGEX "^prefix=")
    if(NOT pc_prefix STREQUAL "prefix=${PREFIX}")
        message(FATAL_ERROR "quorvex.pc has '${pc_prefix}', installed under ${PREFIX}")
    endif()

    run(${IN_TREE_COMMAND} -f -o ${WORK}/reference.out ${INPUT})
    # Configured for a folder outside the loader's search path, the installed
    # command finds its library through a RUNPATH relative to itself; for a
    # system folder (a /usr build) it has none and the loader is told here.
    file(READ_ELF ${PREFIX}/${BINDIR}/quorvex RUNPATH runpath)
    if(runpath)
        if(NOT runpath MATCHES "^\\$ORIGIN/")
            message(FATAL_ERROR "the installed command's RUNPATH ${runpath} is not relative to it")
        endif()
    else()
        set(ENV{LD_LIBRARY_PATH} ${LIB})
    endif()
    run(${PREFIX}/${BINDIR}/quorvex -f -o ${WORK}/installed_command.out ${INPUT})
    expect_same_output("installed command" ${WORK}/installed_command.out)

elseif(STEP STREQUAL "cmake")
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK}/consumer-cmake -G ${GENERATOR}
        -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
        "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
    run(${CMAKE_COMMAND} --build ${WORK}/consumer-cmake --config ${CONFIG})
    run(${WORK}/consumer-cmake/host ${INPUT} ${WORK}/consumer-cmake.out)
    expect_same_output("find_package(Quorvex) host" ${WORK}/consumer-cmake.out)

elseif(STEP STREQUAL "pkgconfig")
    find_program(PKG_CONFIG pkg-config)
    if(NOT PKG_CONFIG)
        message("SKIP: pkg-config is not installed")
        return()
    endif()
    set(ENV{PKG_CONFIG_PATH} ${LIB}/pkgconfig)
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs quorvex RESULT_VARIABLE status
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "pkg-config does not find quorvex in ${LIB}/pkgconfig")
    endif()
    message(STATUS "pkg-config --cflags --libs quorvex: ${flags}")
    find_program(MAKE make)
    if(MAKE)
        # The consumer's Makefile, built outside the source tree.
        file(MAKE_DIRECTORY ${WORK}/consumer-make)
        run(${MAKE} -C ${WORK}/consumer-make -f ${CONSUMER_DIR}/Makefile SRC=${CONSUMER_DIR} CXX=${CXX}
            "CXXFLAGS=-O2 ${CXX_FLAGS}" "LDFLAGS=${LINKER_FLAGS}")
        file(RENAME ${WORK}/consumer-make/host ${WORK}/host-pkgconfig)
    else()
        separate_arguments(flags UNIX_COMMAND "${flags}")
        separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
        run(${CXX} -std=c++17 ${cxx_flags} ${CONSUMER_DIR}/host.cpp ${flags} -o ${WORK}/host-pkgconfig)
    endif()
    # pkg-config gives no run path: the loader is told where the library is.
    set(ENV{LD_LIBRARY_PATH} ${LIB})
    run(${WORK}/host-pkgconfig ${INPUT} ${WORK}/consumer-pkgconfig.out)
    expect_same_output("pkg-config host" ${WORK}/consumer-pkgconfig.out)

else()
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
