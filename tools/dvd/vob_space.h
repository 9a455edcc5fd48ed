// One VOB space of a DVD-Video title set (the menu VOBs or the title VOBs,
// addressed as one run of 2048-byte sectors): its video packs rewritten
// through one streaming instance, every other pack kept, and the old-to-new
// sector addressing that the navigation packs and the IFO tables need.
#ifndef QUORVEX_DVD_VOB_SPACE_H
#define QUORVEX_DVD_VOB_SPACE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvex::dvd {

inline constexpr std::size_t kSector = 2048;
inline constexpr uint32_t kNoSector = 0xFFFFFFFF;

// Reads count sectors from first on; false on a read error.
using SectorReader = std::function<bool(uint32_t first, uint32_t count, uint8_t* dst)>;

// Where the output sectors of a space go: appended in order, and rewritten in
// place (navigation packs, once the whole layout is known).
class SectorSink {
public:
    virtual ~SectorSink() = default;
    virtual bool append(const uint8_t* sectors, uint32_t count) = 0;
    virtual bool read(uint32_t sector, uint8_t* dst) = 0;
    virtual bool write(uint32_t sector, const uint8_t* src) = 0;
    virtual uint32_t size() const = 0;
};

// Old-to-new addressing of one space. A space copied unchanged maps every
// sector to itself.
struct SpaceMap {
    bool identity = true;
    uint32_t old_size = 0, new_size = 0;
    std::vector<uint32_t> vobu_old;    // old start sector of each VOBU, ascending
    std::vector<uint32_t> vobu_new;    // its new start sector
    std::vector<uint32_t> vobu_new_end; // its new last sector
    std::vector<uint32_t> pack_new;    // per old sector: its new sector, kNoSector for a video pack left out

    // A VOBU's old start sector to its new one.
    bool map_start(uint32_t old, uint32_t& out) const;
    // A VOBU's old last sector to its new last sector.
    bool map_end(uint32_t old, uint32_t& out) const;
    // Any kept pack.
    bool map_pack(uint32_t old, uint32_t& out) const;
};

struct SpaceStats {
    uint64_t video_in = 0, video_out = 0;  // elementary-stream bytes
    uint64_t pictures = 0;
    uint64_t pictures_passed = 0;   // left out by the library, kept unchanged here so no picture goes missing
    uint64_t vobus = 0;
    uint64_t vobus_video_kept = 0;  // whose video did not fit their own pack slots, kept unchanged
};

// Whether a failure is a refusal of the whole disc (encrypted sectors, read
// errors) or only means that this space is copied unchanged.
enum class SpaceFailure { none, copy_space, refuse_disc };

// Rewrites the space of size sectors read through read into sink, filling
// map and stats, with the library on threads threads (quorvex_p_threads) and,
// when ratio is above 0, in its rate-distortion mode aiming the video at that
// share of its size (quorvex_p_ratio).
// On copy_space the caller copies the space instead (copy_space below); why
// says what was found.
SpaceFailure rewrite_space(const SectorReader& read, uint32_t size, SectorSink& sink, SpaceMap& map,
                           SpaceStats& stats, std::string& why, int64_t threads = 1, double ratio = 0);

// The video packs of a space (what a target size can act on); false on a read error.
bool count_video_packs(const SectorReader& read, uint32_t size, uint64_t& packs);

// Copies the space unchanged; map becomes the identity. Fails on read or
// write errors, or on encrypted sectors.
SpaceFailure copy_space(const SectorReader& read, uint32_t size, SectorSink& sink, SpaceMap& map, std::string& why);

}  // namespace quorvex::dvd

#endif
