// IFO rewriting on the file's own bytes: table positions come from the
// information management table at the start, entries are patched in place.
#include "ifo_tables.h"

#include <set>

namespace quorvex::dvd {
namespace {

// Edits an IFO in place, reading and writing big-endian numbers. The table methods share one
// pattern: check the range with has, read an old sector number, translate it through the SpaceMap,
// write the new one back. Translation must happen once per field, since a second pass would take a
// new number for an old one. The first number that the map rejects stops the work with a reason in
// why_, and the fields before it stay changed, so callers should pass bytes they can throw away.
class Ifo {
public:
    Ifo(std::vector<uint8_t>& bytes, std::string& why) : b_(bytes), why_(why) {}

    // The second test catches a sum that wraps round. u32, u16 and set32 do no checking of their
    // own, so a has call must cover their bytes first.
    bool has(std::size_t at, std::size_t n) const { return at + n <= b_.size() && at + n >= at; }
    uint32_t u32(std::size_t at) const {
        return uint32_t{b_[at]} << 24 | uint32_t{b_[at + 1]} << 16 | uint32_t{b_[at + 2]} << 8 | b_[at + 3];
    }
    uint16_t u16(std::size_t at) const { return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]); }
    // Highest byte first: 0x01020304 is stored as 01 02 03 04, with shifts of 24, 16, 8 and 0.
    void set32(std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b_[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }

    bool bad(const std::string& what) {
        why_ = what;
        return false;
    }

    // Start of a table given by its sector pointer at mat_offset; 0 = absent.
    std::size_t table(std::size_t mat_offset) const { return has(mat_offset, 4) ? std::size_t{u32(mat_offset)} * kSector : 0; }

    // A program chain's cell playback entries.
    bool pgc(std::size_t at, const SpaceMap& map, const char* what) {
        if (!has(at, 0xEC)) return bad(std::string(what) + ": program chain outside the file");
        const unsigned cells = b_[at + 3];
        const std::size_t cp = u16(at + 0xE8);
        if (cells == 0 || cp == 0) return true;
        if (!has(at + cp, cells * 24)) return bad(std::string(what) + ": cell table outside the file");
        for (unsigned c = 0; c < cells; ++c) {
            // Entries are 24 bytes, so cell 2 starts 48 bytes into the table. Within one, +8 is
            // the first sector, +16 the start of the last VOBU and +20 the last sector; the last
            // one is an end, so it goes through map_end.
            const std::size_t e = at + cp + c * 24;
            uint32_t v = 0;
            if (!map.map_start(u32(e + 8), v)) return bad(std::string(what) + ": a cell's first sector is not a VOBU start");
            set32(e + 8, v);
            // This field is set for interleaved cells, which the translation does not cover, so a
            // value other than 0 fails the chain.
            if (u32(e + 12) != 0) return bad(std::string(what) + ": interleaved cells (multi-angle)");
            if (!map.map_start(u32(e + 16), v)) return bad(std::string(what) + ": a cell's last VOBU start is not a VOBU start");
            set32(e + 16, v);
            if (!map.map_end(u32(e + 20), v)) return bad(std::string(what) + ": a cell's last sector is not a VOBU end");
            set32(e + 20, v);
        }
        return true;
    }

    // A program chain information table (search pointers, then the chains);
    // chains shared by several pointers are patched once.
    bool pgcit(std::size_t at, const SpaceMap& map, const char* what, std::set<std::size_t>& done) {
        if (!has(at, 8)) return bad(std::string(what) + ": table outside the file");
        const unsigned n = u16(at);
        if (!has(at + 8, n * 8)) return bad(std::string(what) + ": table outside the file");
        for (unsigned i = 0; i < n; ++i) {
            const std::size_t chain = at + u32(at + 8 + i * 8 + 4);
            // Two pointers to the chain at 0x1000 give one insertion and one skip. Without the
            // skip its sectors would be translated twice.
            if (!done.insert(chain).second) continue;
            if (!pgc(chain, map, what)) return false;
        }
        return true;
    }

    // Menu program chains per language unit.
    bool pgci_ut(std::size_t at, const SpaceMap& map, const char* what) {
        if (at == 0) return true;
        if (!has(at, 8)) return bad(std::string(what) + ": table outside the file");
        const unsigned n = u16(at);
        if (!has(at + 8, n * 8)) return bad(std::string(what) + ": table outside the file");
        // One set for every language unit, because units may point at the same chains.
        std::set<std::size_t> done;
        for (unsigned i = 0; i < n; ++i) {
            if (!pgcit(at + u32(at + 8 + i * 8 + 4), map, what, done)) return false;
        }
        return true;
    }

    // The header stores the offset of the table's last byte, not a usable count. With last at 31
    // the table is 32 bytes, less 8 of header leaves 24, which is 2 entries of 12. A length below
    // 8 gives 0 entries, where the subtraction would otherwise wrap.
    bool c_adt(std::size_t at, const SpaceMap& map, const char* what) {
        if (at == 0) return true;
        if (!has(at, 8)) return bad(std::string(what) + ": table outside the file");
        const std::size_t last = u32(at + 4);
        const std::size_t entries = last + 1 >= 8 ? (last + 1 - 8) / 12 : 0;
        if (!has(at + 8, entries * 12)) return bad(std::string(what) + ": table outside the file");
        for (std::size_t i = 0; i < entries; ++i) {
            const std::size_t e = at + 8 + i * 12;
            uint32_t v = 0;
            if (!map.map_start(u32(e + 4), v)) return bad(std::string(what) + ": a cell's start is not a VOBU start");
            set32(e + 4, v);
            if (!map.map_end(u32(e + 8), v)) return bad(std::string(what) + ": a cell's end is not a VOBU end");
            set32(e + 8, v);
        }
        return true;
    }

    // Laid out as a 4-byte last-byte offset and then one sector per VOBU: last at 43 means 44
    // bytes, less 4, so 10 entries.
    bool vobu_admap(std::size_t at, const SpaceMap& map, const char* what) {
        if (at == 0) return true;
        if (!has(at, 4)) return bad(std::string(what) + ": table outside the file");
        const std::size_t last = u32(at);
        const std::size_t entries = last + 1 >= 4 ? (last + 1 - 4) / 4 : 0;
        if (!has(at + 4, entries * 4)) return bad(std::string(what) + ": table outside the file");
        for (std::size_t i = 0; i < entries; ++i) {
            uint32_t v = 0;
            if (!map.map_start(u32(at + 4 + i * 4), v)) return bad(std::string(what) + ": an entry is not a VOBU start");
            set32(at + 4 + i * 4, v);
        }
        return true;
    }

    // Time maps: each entry a VOBU start, bit 31 a discontinuity flag.
    bool tmapt(std::size_t at, const SpaceMap& map) {
        if (at == 0) return true;
        if (!has(at, 8)) return bad("time maps: table outside the file");
        const unsigned n = u16(at);
        if (!has(at + 8, n * 4)) return bad("time maps: table outside the file");
        for (unsigned i = 0; i < n; ++i) {
            const std::size_t m = at + u32(at + 8 + i * 4);
            if (!has(m, 4)) return bad("time maps: map outside the file");
            const unsigned entries = u16(m + 2);
            if (!has(m + 4, entries * 4)) return bad("time maps: map outside the file");
            for (unsigned e = 0; e < entries; ++e) {
                const uint32_t raw = u32(m + 4 + e * 4);
                uint32_t v = 0;
                // The flag is masked off for the lookup and put back afterwards: 0x80000123 is
                // looked up as 0x123 and stored as the new sector with bit 31 still set.
                if (!map.map_start(raw & 0x7FFFFFFF, v)) return bad("time maps: an entry is not a VOBU start");
                set32(m + 4 + e * 4, (raw & 0x80000000) | v);
            }
        }
        return true;
    }

    std::vector<uint8_t>& b_;
    std::string& why_;
};

uint32_t shrink_of(const SpaceMap& m) { return m.old_size - m.new_size; }

}  // namespace

bool patch_vts_ifo(std::vector<uint8_t>& bytes, const SpaceMap& menu, const SpaceMap& title, Space& failed,
                   std::string& why) {
    Ifo ifo(bytes, why);
    failed = Space::none;
    // Requiring 0x100 bytes here covers the fixed fields read below without further checks. A
    // failure at this point leaves failed at none, which tells the caller that copying a space
    // will not help.
    if (!ifo.has(0, 0x100) || std::string(bytes.begin(), bytes.begin() + 12) != "DVDVIDEO-VTS") {
        return ifo.bad("not a title set IFO");
    }
    // Title space tables first, then the menu's: the failure names its space.
    std::set<std::size_t> done;
    failed = Space::title;
    if (!ifo.pgcit(ifo.table(0xCC), title, "title program chains", done) || !ifo.tmapt(ifo.table(0xD4), title) ||
        !ifo.c_adt(ifo.table(0xE0), title, "title cell addresses") ||
        !ifo.vobu_admap(ifo.table(0xE4), title, "title VOBU map")) {
        return false;
    }
    failed = Space::menu;
    if (!ifo.pgci_ut(ifo.table(0xD0), menu, "menu program chains") ||
        !ifo.c_adt(ifo.table(0xD8), menu, "menu cell addresses") ||
        !ifo.vobu_admap(ifo.table(0xDC), menu, "menu VOBU map")) {
        return false;
    }
    failed = Space::none;
    // The title set's last sector and where its title VOBs start.
    ifo.set32(0x0C, ifo.u32(0x0C) - shrink_of(menu) - shrink_of(title));
    // The menu VOBs lie before the title VOBs, so only the menu's loss moves this start; 0 means
    // there is none. If the menu lost 100 sectors and the titles 5000, this drops by 100 and the
    // last sector above by 5100. The IFO keeps its length, so it shifts nothing.
    if (ifo.u32(0xC4) != 0) ifo.set32(0xC4, ifo.u32(0xC4) - shrink_of(menu));
    return true;
}

bool patch_vmg_ifo(std::vector<uint8_t>& bytes, const SpaceMap& menu, const std::vector<uint32_t>& shrink,
                   Space& failed, std::string& why) {
    Ifo ifo(bytes, why);
    failed = Space::none;
    if (!ifo.has(0, 0x100) || std::string(bytes.begin(), bytes.begin() + 12) != "DVDVIDEO-VMG") {
        return ifo.bad("not a video manager IFO");
    }
    failed = Space::menu;
    // Unlike the table pointers this is a byte offset, so it is used without multiplying by the
    // sector size.
    const std::size_t first_play = ifo.u32(0x84);
    if (first_play != 0 && !ifo.pgc(first_play, menu, "first-play program chain")) return false;
    if (!ifo.pgci_ut(ifo.table(0xC8), menu, "menu program chains") ||
        !ifo.c_adt(ifo.table(0xD8), menu, "menu cell addresses") ||
        !ifo.vobu_admap(ifo.table(0xDC), menu, "menu VOBU map")) {
        return false;
    }
    // From here on a failure is not tied to the menu space, so the caller refuses the disc instead
    // of retrying with copied menus.
    failed = Space::none;
    ifo.set32(0x0C, ifo.u32(0x0C) - shrink_of(menu));
    // Each title's title set start: everything before it lost sectors.
    const std::size_t tt = ifo.table(0xC4);
    if (tt != 0) {
        if (!ifo.has(tt, 8)) return ifo.bad("title table outside the file");
        const unsigned n = ifo.u16(tt);
        if (!ifo.has(tt + 8, n * 12)) return ifo.bad("title table outside the file");
        for (unsigned i = 0; i < n; ++i) {
            const std::size_t e = tt + 8 + i * 12;
            const unsigned vts = bytes[e + 6];
            // Sums the losses of the manager's menus and of the title sets with lower numbers. If
            // the menus lost 10, set 1 lost 1000 and set 2 lost 500, a title in set 3 moves down
            // by 1510 and one in set 1 by 10.
            uint64_t before = shrink_of(menu);
            for (unsigned k = 1; k < vts && k < shrink.size(); ++k) before += shrink[k];
            const uint32_t old = ifo.u32(e + 8);
            // Checked before subtracting, because the unsigned result would otherwise wrap to a
            // huge sector number.
            if (before > old) return ifo.bad("a title set start before the video manager's end");
            ifo.set32(e + 8, old - static_cast<uint32_t>(before));
        }
    }
    return true;
}

}  // namespace quorvex::dvd
