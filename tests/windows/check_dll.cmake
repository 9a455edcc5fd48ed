# Checks QuorvexDLL.dll with objdump -p (cmake -P): the export directory names
# the module QuorvexDLL and holds CreateQuorvex alone, and the only imported
# DLLs are KERNEL32 and msvcrt.
#
# -DOBJDUMP=objdump of the target  -DDLL=the DLL
cmake_minimum_required(VERSION 3.25)

get_filename_component(file_name ${DLL} NAME)
if(NOT file_name STREQUAL "QuorvexDLL.dll")
    message(FATAL_ERROR "the DLL is called ${file_name}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} RESULT_VARIABLE status OUTPUT_VARIABLE dump ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -p failed: ${err}")
endif()

# The export directory, from its heading to the blank line after the name table.
string(FIND "${dump}" "The Export Tables" start)
if(start EQUAL -1)
    message(FATAL_ERROR "no export directory")
endif()
string(SUBSTRING "${dump}" ${start} -1 exports)
string(FIND "${exports}" "\n\n\n" end)
string(SUBSTRING "${exports}" 0 ${end} exports)
message(STATUS "objdump -p ${file_name}, export directory:\n${exports}")

if(NOT exports MATCHES "\nName[ \t]+[0-9a-fA-F]+ ([^\n]*)\n")
    message(FATAL_ERROR "no module name in the export directory")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "QuorvexDLL")
    message(FATAL_ERROR "module name '${CMAKE_MATCH_1}', expected 'QuorvexDLL'")
endif()

string(FIND "${exports}" "[Ordinal/Name Pointer] Table" names_at)
if(names_at EQUAL -1)
    message(FATAL_ERROR "no export name table")
endif()
string(SUBSTRING "${exports}" ${names_at} -1 name_table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" names "${name_table}")
if(NOT names MATCHES "^\\[ *0\\] CreateQuorvex$")
    message(FATAL_ERROR "exports: '${names}', expected CreateQuorvex alone")
endif()
if(NOT exports MATCHES "Export Address Table[ \t]+0*1\n")
    message(FATAL_ERROR "the export address table does not hold exactly one entry")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
message(STATUS "imports: ${imports}")
if(NOT imports)
    message(FATAL_ERROR "no import table")
endif()
foreach(import IN LISTS imports)
    string(TOLOWER "${import}" import)
    if(NOT import MATCHES "^dll name: (kernel32|msvcrt)\\.dll$")
        message(FATAL_ERROR "imports a non-system DLL: ${import}")
    endif()
endforeach()
