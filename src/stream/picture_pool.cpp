// Picture record pool.
#include "stream/picture_pool.h"

namespace quorvex {

// Records are lent by flag, not allocated: acquire_picture sets in_use and release_picture clears
// it, leaving dropped readable for the next search.
void reset_pool(PicturePool& pool) {
    for (PictureRecord& r : pool.records) r = PictureRecord{};
}

PictureRecord* acquire_picture(PicturePool& pool) {
    PictureRecord* chosen = nullptr;
    for (PictureRecord& r : pool.records) {
        if (!r.in_use && r.dropped == 1) {
            chosen = &r;
            break;
        }
    }
    if (chosen == nullptr) {
        for (int i = kPoolSize - 1; i >= 0; --i) {
            if (!pool.records[i].in_use) {
                chosen = &pool.records[i];
                break;
            }
        }
    }
    // Only in_use changes; dropped and coding_type keep their old values until the caller sets
    // them.
    if (chosen != nullptr) chosen->in_use = 1;
    return chosen;
}

void release_picture(PictureRecord* record) {
    if (record != nullptr) record->in_use = 0;
}

}  // namespace quorvex
