# FFmpeg's libraries and nlohmann-json for the container layer, and its
# sources; included by tools/container/ and by the fuzz build.
find_package(PkgConfig QUIET)
find_package(nlohmann_json QUIET)
if(PKG_CONFIG_FOUND)
    pkg_check_modules(QUORVEX_FFMPEG IMPORTED_TARGET libavformat libavcodec libavutil)
endif()
set(QUORVEX_CONTAINER_FOUND OFF)
if(QUORVEX_FFMPEG_FOUND AND nlohmann_json_FOUND)
    set(QUORVEX_CONTAINER_FOUND ON)
endif()

set(dir ${CMAKE_CURRENT_LIST_DIR})
set(QUORVEX_CONTAINER_SOURCES
    ${dir}/byte_io.cpp ${dir}/byte_io.h
    ${dir}/container_command.cpp ${dir}/container_command.h
    ${dir}/muxer_choice.cpp ${dir}/muxer_choice.h
    ${dir}/remux.cpp ${dir}/remux.h
    ${dir}/thinner.h ${dir}/thinner_stream.cpp)
