# QuorvexDLL.dll: the library as a Windows DLL, from the objects of quorvex_core.
#
# The file is QuorvexDLL.dll, its export directory names the module
# QuorvexDLL, it exports CreateQuorvex alone under that plain name and it
# imports nothing but KERNEL32 and msvcrt (the compiler's runtime is linked in).
if(NOT WIN32)
    return()
endif()

if(NOT CMAKE_DLLTOOL)
    string(REGEX REPLACE "g\\+\\+(-[^/]*)?$" "dlltool" _quorvex_dlltool_guess "${CMAKE_CXX_COMPILER}")
    find_program(CMAKE_DLLTOOL NAMES "${_quorvex_dlltool_guess}" dlltool REQUIRED)
endif()

# A .def file handed to the linker names the module "QuorvexDLL.dll"; an
# export object made by dlltool with --dllname carries the name exactly.
set(QUORVEX_DEF_FILE ${CMAKE_CURRENT_SOURCE_DIR}/src/host/QuorvexDLL.def)
set(QUORVEX_EXPORTS_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/QuorvexDLL_exports.o)
add_custom_command(
    OUTPUT ${QUORVEX_EXPORTS_OBJECT}
    COMMAND ${CMAKE_DLLTOOL} --dllname QuorvexDLL --input-def ${QUORVEX_DEF_FILE}
            --output-exp ${QUORVEX_EXPORTS_OBJECT}
    DEPENDS ${QUORVEX_DEF_FILE}
    COMMENT "Export table of QuorvexDLL"
    VERBATIM)
set_source_files_properties(${QUORVEX_EXPORTS_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

# The load and unload entry point; the allocation-counting test DLL uses it too.
set(QUORVEX_DLL_MAIN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/host/dll_main.cpp)

set(QUORVEX_DLL_LINK_OPTIONS -static -static-libgcc -static-libstdc++)

add_library(QuorvexDLL SHARED $<TARGET_OBJECTS:quorvex_core> ${QUORVEX_DLL_MAIN_SOURCE} ${QUORVEX_EXPORTS_OBJECT})
target_link_libraries(QuorvexDLL PRIVATE quorvex_warnings)
target_include_directories(QuorvexDLL PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                             $<INSTALL_INTERFACE:include>)
target_link_options(QuorvexDLL PRIVATE ${QUORVEX_DLL_LINK_OPTIONS})
set_target_properties(QuorvexDLL PROPERTIES
    PREFIX ""
    OUTPUT_NAME QuorvexDLL
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
