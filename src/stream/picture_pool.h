// Picture record pool: six records that remember reference pictures.
#ifndef QUORVEX_STREAM_PICTURE_POOL_H
#define QUORVEX_STREAM_PICTURE_POOL_H

#include <cstdint>

namespace quorvex {

struct PictureRecord {
    int32_t in_use = 0;
    int32_t dropped = 0;      // 1 when the picture is left out of the output
    int32_t coding_type = 0;  // of the first field or frame: 1 I, 2 P, 3 B, 4 D
};

inline constexpr int kPoolSize = 6;

struct PicturePool {
    PictureRecord records[kPoolSize];
};

// Frees every record and clears its fields.
void reset_pool(PicturePool& pool);
// Takes the first free record marked dropped, else the free record with the
// highest number; null when all are in use.
PictureRecord* acquire_picture(PicturePool& pool);
// Frees the record; its other fields are kept.
void release_picture(PictureRecord* record);

}  // namespace quorvex

#endif  // QUORVEX_STREAM_PICTURE_POOL_H
