# Fails unless LIBRARY's dynamic symbol table defines exactly the functions
# CreateQuorvex and those of the streaming interface (quorvex_stream.h).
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

set(expected CreateQuorvex quorvex_create quorvex_error_name quorvex_free quorvex_get_error quorvex_is_error
             quorvex_next_event quorvex_next_event_ex quorvex_param_bounds quorvex_process quorvex_reset quorvex_set)
list(TRANSFORM expected PREPEND "T ")
list(SORT own)
list(SORT expected)
if(NOT own STREQUAL expected)
    message(FATAL_ERROR "${LIBRARY} must define exactly ${expected}; it defines: ${own}\n${listing}")
endif()
message(STATUS "${LIBRARY} exports CreateQuorvex and the streaming interface only")
