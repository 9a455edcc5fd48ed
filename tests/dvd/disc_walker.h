// A DVD-Video folder read through libdvdread for the tests: every VOB space
// with its packs, and checks that every address in every navigation pack and
// IFO table lands where it must.
#ifndef QUORVEX_TESTS_DVD_DISC_WALKER_H
#define QUORVEX_TESTS_DVD_DISC_WALKER_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex::dvd_test {

enum class Kind { nav, video, audio, subpicture, padding, other };

struct SpaceData {
    std::string name;                  // "VMG menus", "VTS 1 menus", "VTS 1 titles"
    std::vector<uint8_t> bytes;        // all sectors
    std::vector<Kind> kinds;           // per sector
    std::vector<int> substream;        // per sector: audio/subpicture stream number (0-based), else -1
    std::vector<uint32_t> navs;        // sectors of the navigation packs
    std::size_t sectors() const { return kinds.size(); }
    const uint8_t* sector(uint32_t s) const { return bytes.data() + std::size_t{s} * 2048; }
};

struct Disc {
    std::vector<SpaceData> spaces;     // VMG menus, then per title set: menus, titles
};

// Reads the disc in folder (holding VIDEO_TS or VIDEO_TS itself); false with error.
bool read_disc(const std::string& folder, Disc& disc, std::string& error);

// Every problem found in the disc's navigation packs and IFO tables, one
// line each; empty when all addresses land where they must.
std::vector<std::string> check_disc(const std::string& folder, const Disc& disc);

// The video elementary stream of a space's VOBU starting at nav.
std::vector<uint8_t> vobu_video(const SpaceData& space, uint32_t nav, std::vector<uint32_t>* pack_of_byte = nullptr);

}  // namespace quorvex::dvd_test

#endif
