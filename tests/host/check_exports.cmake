# Fails unless CreateQuorvex, a function, is the only symbol that LIBRARY
# defines in its dynamic symbol table.
# Usage: cmake -DNM=nm -DLIBRARY=path -P check_exports.cmake
if(NOT NM OR NOT LIBRARY)
    message(FATAL_ERROR "usage: cmake -DNM=nm -DLIBRARY=path -P check_exports.cmake")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

set(own "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
        continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    # A: version node names; U, w, v: references the library does not define.
    if(type MATCHES "^[AUwv]$")
        continue()
    endif()
    list(APPEND own "${type} ${name}")
endforeach()

if(NOT own STREQUAL "T CreateQuorvex")
    message(FATAL_ERROR "${LIBRARY} must define CreateQuorvex alone; it defines: ${own}\n${listing}")
endif()
message(STATUS "${LIBRARY} exports CreateQuorvex only")
