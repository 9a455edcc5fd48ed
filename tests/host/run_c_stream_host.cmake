# Runs c_stream_host on INPUT and fails unless it succeeds, reports at least
# one picture with the same mean quantiser in and out (the fixed rules keep
# every quantiser) and writes exactly EXPECTED.
# Usage: cmake -DHOST=path -DINPUT=path -DEXPECTED=path -DOUTPUT=path -P run_c_stream_host.cmake
execute_process(COMMAND ${HOST} ${INPUT} ${OUTPUT} OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "c_stream_host failed (${status}): ${errors}")
endif()
if(NOT report MATCHES "^[1-9][0-9]* pictures, quantiser in ([0-9]+\\.[0-9][0-9]), quantiser out ([0-9.]+)\n$"
   OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "c_stream_host reported: ${report}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${OUTPUT} differs from ${EXPECTED}")
endif()
