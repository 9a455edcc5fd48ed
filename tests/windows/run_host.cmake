# Runs one Windows test host under Wine (cmake -P). The exit status of a Wine
# process is not enough (a 32-bit program that fails to load can exit 0), so
# the file the host wrote is compared byte for byte with the expected one.
#
# -DEMULATOR=wine -DWINE_PREFIX=default prefix -DHOST=program
# -DHOST_ARGS=a|b|c  arguments, separated by |
# -DOUTPUT=file the host writes  -DEXPECTED=file it must equal
# -DPICTURES=n       the host must print pictures=n
# -DNOTICES=n        "Notice!" lines the library must print
# -DEXPECT_STDOUT=a|b lines the host must print
# -DEXPECT_STATUS=n  exit status (default 0); -DEXPECT_STDERR=regex
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{WINEPREFIX} AND DEFINED WINE_PREFIX)
    file(MAKE_DIRECTORY ${WINE_PREFIX})
    set(ENV{WINEPREFIX} ${WINE_PREFIX})
endif()
if(NOT DEFINED ENV{WINEDEBUG})
    set(ENV{WINEDEBUG} -all)
endif()
# A crashing host ends at once instead of waiting for Wine's debugger.
if(NOT DEFINED ENV{WINEDLLOVERRIDES})
    set(ENV{WINEDLLOVERRIDES} "winedbg.exe=d")
endif()
if(NOT DEFINED EXPECT_STATUS)
    set(EXPECT_STATUS 0)
endif()

string(REPLACE "|" ";" args "${HOST_ARGS}")
if(DEFINED OUTPUT)
    file(REMOVE ${OUTPUT})
endif()
execute_process(COMMAND ${EMULATOR} ${HOST} ${args}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Text-mode streams of the Windows C runtime end lines with \r\n.
string(REPLACE "\r" "" out "${out}")
string(REPLACE "\r" "" err "${err}")
message(STATUS "${HOST} ${args}\n-- exit status ${status}\n-- stdout:\n${out}-- stderr:\n${err}")

if(NOT status STREQUAL EXPECT_STATUS)
    message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}")
endif()
if(DEFINED EXPECT_STDERR AND NOT err MATCHES "${EXPECT_STDERR}")
    message(FATAL_ERROR "standard error does not match '${EXPECT_STDERR}'")
endif()

if(DEFINED EXPECTED)
    if(NOT EXISTS ${OUTPUT})
        message(FATAL_ERROR "the host wrote no ${OUTPUT}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
        file(SIZE ${OUTPUT} got)
        file(SIZE ${EXPECTED} want)
        message(FATAL_ERROR "${OUTPUT} (${got} bytes) differs from ${EXPECTED} (${want} bytes)")
    endif()
    file(SIZE ${OUTPUT} size)
    message(STATUS "output identical to ${EXPECTED} (${size} bytes)")
endif()

if(DEFINED PICTURES)
    if(NOT out MATCHES "pictures=([0-9]+)")
        message(FATAL_ERROR "the host printed no picture count")
    endif()
    if(NOT CMAKE_MATCH_1 EQUAL PICTURES)
        message(FATAL_ERROR "Process reported ${CMAKE_MATCH_1} pictures, expected ${PICTURES}")
    endif()
endif()

if(DEFINED NOTICES)
    string(REPLACE "\n" ";" notice_lines "${out}")
    list(FILTER notice_lines INCLUDE REGEX "^Notice!$")
    list(LENGTH notice_lines count)
    if(NOT count EQUAL NOTICES)
        message(FATAL_ERROR "the library printed ${count} notices, expected ${NOTICES}")
    endif()
endif()

string(REPLACE "|" ";" lines "${EXPECT_STDOUT}")
foreach(line IN LISTS lines)
    string(FIND "${out}" "${line}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the host did not print '${line}'")
    endif()
endforeach()
