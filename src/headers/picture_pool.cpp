// Picture record pool.
#include "headers/picture_pool.h"

namespace quorvex {

namespace {
PicturePool g_pool;
}  // namespace

PicturePool& picture_pool() { return g_pool; }

// Records still held as references are wiped too, so reset_stream also clears the context's
// pointers.
void reset_pool() {
    for (PictureRecord& r : g_pool.records) r = PictureRecord{};
}

PictureRecord* acquire_picture() {
    PictureRecord* chosen = nullptr;
    for (PictureRecord& r : g_pool.records) {
        if (!r.in_use && r.dropped == 1) {
            chosen = &r;
            break;
        }
    }
    // With no free dropped record, the highest-numbered free one is taken; if none is free, null
    // makes begin_picture reset the stream.
    if (chosen == nullptr) {
        for (int i = kPoolSize - 1; i >= 0; --i) {
            if (!g_pool.records[i].in_use) {
                chosen = &g_pool.records[i];
                break;
            }
        }
    }
    // Old dropped and coding_type values remain until begin_picture overwrites them.
    if (chosen != nullptr) chosen->in_use = 1;
    return chosen;
}

// Keeps dropped as it was, since acquire_picture's first pass looks for it.
void release_picture(PictureRecord* record) {
    if (record != nullptr) record->in_use = 0;
}

}  // namespace quorvex
