# Sets up the Wine prefix of the Windows tests before the first host runs
# (cmake -P), so that the hosts neither race to create it nor wait for the
# services Wine starts in a new prefix. On a prefix that is already set up
# wineboot returns within a second.
#
# -DEMULATOR=wine -DWINE_PREFIX=prefix used when WINEPREFIX is not set
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{WINEPREFIX})
    set(ENV{WINEPREFIX} ${WINE_PREFIX})
endif()
if(NOT DEFINED ENV{WINEDEBUG})
    set(ENV{WINEDEBUG} -all)
endif()
set(prefix $ENV{WINEPREFIX})
file(MAKE_DIRECTORY ${prefix})
# Wine's background services inherit the output handles: a file, not a pipe,
# so that this step does not wait for them to end.
set(log ${prefix}/wineboot.log)
execute_process(COMMAND ${EMULATOR} wineboot --init
                INPUT_FILE /dev/null OUTPUT_FILE ${log} ERROR_FILE ${log}
                RESULT_VARIABLE status TIMEOUT 300)
if(NOT status EQUAL 0)
    file(READ ${log} text)
    message(FATAL_ERROR "wineboot --init in ${prefix} failed (${status}):\n${text}")
endif()
message(STATUS "Wine prefix ${prefix} is set up")
