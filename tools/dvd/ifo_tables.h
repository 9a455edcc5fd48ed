// The sector fields of a DVD-Video IFO file, rewritten for new VOB layouts:
// cell playback and cell address tables, VOBU address maps, time maps, the
// title search pointers' title set sectors, and the sizes and end addresses
// of the VOBs and title sets. Every other byte is kept.
#ifndef QUORVEX_DVD_IFO_TABLES_H
#define QUORVEX_DVD_IFO_TABLES_H

#include <cstdint>
#include <string>
#include <vector>

#include "vob_space.h"

namespace quorvex::dvd {

// Which space an address that failed to map belongs to.
enum class Space { none, menu, title };

// A title set's IFO (VTS_nn_0.IFO): menu is the VTSM VOBs, title the title
// VOBs. Returns false with failed and why set when an address does not land
// where its table says it must (a VOBU start, a VOBU end).
bool patch_vts_ifo(std::vector<uint8_t>& ifo, const SpaceMap& menu, const SpaceMap& title, Space& failed,
                   std::string& why);

// The video manager's IFO (VIDEO_TS.IFO): menu is VIDEO_TS.VOB; shrink[n]
// is how many sectors title set n (1-based) lost.
bool patch_vmg_ifo(std::vector<uint8_t>& ifo, const SpaceMap& menu, const std::vector<uint32_t>& shrink,
                   Space& failed, std::string& why);

}  // namespace quorvex::dvd

#endif
