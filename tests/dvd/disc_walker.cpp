// The tests' own reading of a disc: libdvdread parses the IFOs and reads the
// VOB spaces; the navigation pack fields are read from the packs' bytes.
#include "disc_walker.h"

#include <sys/stat.h>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>

namespace quorvex::dvd_test {
namespace {

uint32_t u32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void quiet(void*, dvd_logger_level_t, const char*, va_list) {}

dvd_reader_t* open_dvd(const std::string& folder) {
    static const dvd_logger_cb logger{quiet};
    return DVDOpen2(nullptr, &logger, folder.c_str());
}

void classify(SpaceData& s) {
    const std::size_t n = s.bytes.size() / 2048;
    s.kinds.assign(n, Kind::other);
    s.substream.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t* p = s.sector(static_cast<uint32_t>(i));
        const std::size_t h = 14 + (p[13] & 7);
        const uint8_t id = p[h + 3];
        if (id == 0xBB) {
            s.kinds[i] = Kind::nav;
            s.navs.push_back(static_cast<uint32_t>(i));
        } else if (id == 0xE0) {
            s.kinds[i] = Kind::video;
        } else if (id == 0xBE) {
            s.kinds[i] = Kind::padding;
        } else if (id == 0xBD) {
            const uint8_t sub = p[h + 9 + p[h + 8]];
            if (sub >= 0x20 && sub < 0x40) {
                s.kinds[i] = Kind::subpicture;
                s.substream[i] = sub - 0x20;
            } else if (sub >= 0x80 && sub < 0xB0) {
                s.kinds[i] = Kind::audio;
                s.substream[i] = sub & 7;
            }
        } else if (id >= 0xC0 && id < 0xE0) {
            s.kinds[i] = Kind::audio;
            s.substream[i] = id & 7;
        }
    }
}

bool read_space(dvd_reader_t* dvd, int title_set, dvd_read_domain_t domain, const std::string& name, Disc& disc) {
    SpaceData s;
    s.name = name;
    if (dvd_file_t* f = DVDOpenFile(dvd, title_set, domain)) {
        const ssize_t blocks = DVDFileSize(f);
        if (blocks > 0) {
            s.bytes.resize(static_cast<std::size_t>(blocks) * 2048);
            if (DVDReadBlocks(f, 0, static_cast<std::size_t>(blocks), s.bytes.data()) != blocks) {
                DVDCloseFile(f);
                return false;
            }
        }
        DVDCloseFile(f);
    }
    classify(s);
    disc.spaces.push_back(std::move(s));
    return true;
}

std::string video_ts_of(const std::string& folder) {
    struct stat st {};
    if (::stat((folder + "/VIDEO_TS/VIDEO_TS.IFO").c_str(), &st) == 0) return folder + "/VIDEO_TS";
    return folder;
}

uint64_t file_sectors(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) / 2048 : 0;
}

std::string two(int n) {
    std::string t = std::to_string(n);
    if (t.size() < 2) t.insert(t.begin(), '0');
    return t;
}

class Checker {
public:
    std::vector<std::string> problems;

    void fail(const std::string& where, const std::string& what) { problems.push_back(where + ": " + what); }

    bool is_nav(const SpaceData& s, uint32_t sector) const { return sector < s.sectors() && s.kinds[sector] == Kind::nav; }

    // The last sector of the VOBU that starts at nav.
    uint32_t vobu_end(const SpaceData& s, uint32_t nav) const {
        const auto it = std::upper_bound(s.navs.begin(), s.navs.end(), nav);
        return it == s.navs.end() ? static_cast<uint32_t>(s.sectors()) - 1 : *it - 1;
    }
    bool is_vobu_end(const SpaceData& s, uint32_t sector) const {
        return sector < s.sectors() && (sector + 1 == s.sectors() || s.kinds[sector + 1] == Kind::nav);
    }

    // A sync address lands on a pack of its stream, or on the navigation
    // pack of a VOBU holding one (where a subpicture began before).
    bool holds(const SpaceData& s, uint32_t t, Kind kind, int stream) const {
        if (t >= s.sectors()) return false;
        if (s.kinds[t] == kind) return s.substream[t] == stream;
        if (s.kinds[t] != Kind::nav) return false;
        for (uint32_t i = t + 1; i <= vobu_end(s, t); ++i) {
            if (s.kinds[i] == kind && s.substream[i] == stream) return true;
        }
        return false;
    }

    // Within each VOB (its SCRs start again), SCRs increase, each pack no
    // sooner than the one before it has arrived at the mux rate, and the mux
    // rate stays within 10.08 Mbit/s.
    void clock(const SpaceData& s) {
        uint64_t last = 0;
        int vob = -1;
        for (uint32_t i = 0; i < s.sectors(); ++i) {
            const uint8_t* p = s.sector(i);
            const bool new_vob = s.kinds[i] == Kind::nav && u16(p + 0x407 + 24) != vob;
            if (s.kinds[i] == Kind::nav) vob = u16(p + 0x407 + 24);
            const uint64_t base = uint64_t{(p[4] >> 3) & 7u} << 30 | uint64_t{p[4] & 3u} << 28 | uint64_t{p[5]} << 20 |
                                  uint64_t{p[6]} >> 3 << 15 | uint64_t{p[6] & 3u} << 13 | uint64_t{p[7]} << 5 | p[8] >> 3;
            const uint64_t scr = base * 300 + ((p[8] & 3u) << 7 | p[9] >> 1);
            const uint64_t rate = uint64_t{p[10]} << 14 | uint64_t{p[11]} << 6 | p[12] >> 2;  // 50 bytes/s
            if (rate == 0 || rate * 50 * 8 > 10080000) {
                fail(s.name + " pack " + std::to_string(i), "mux rate " + std::to_string(rate * 400) + " bit/s");
                return;
            }
            const uint64_t pack_time = uint64_t{2048} * 27000000 / (rate * 50);  // 27 MHz ticks for one pack
            // Within one 90 kHz tick: muxers round SCRs to it.
            if (i > 0 && !new_vob && scr + 300 < last + pack_time) {
                fail(s.name + " pack " + std::to_string(i), "SCR " + std::to_string(scr) + " before the previous pack has arrived");
                return;
            }
            last = scr;
        }
    }

    void navigation(const SpaceData& s) {
        clock(s);
        for (std::size_t i = 0; i < s.navs.size(); ++i) {
            const uint32_t n = s.navs[i];
            const uint8_t* pci = s.sector(n) + 0x2D;
            const uint8_t* dsi = s.sector(n) + 0x407;
            const std::string where = s.name + " nav pack " + std::to_string(n);
            if (u32(pci) != n) fail(where, "PCI address " + std::to_string(u32(pci)));
            if (u32(dsi + 4) != n) fail(where, "DSI address " + std::to_string(u32(dsi + 4)));
            const uint32_t end = vobu_end(s, n);
            if (u32(dsi + 8) != end - n) fail(where, "VOBU end " + std::to_string(u32(dsi + 8)) + ", expected " + std::to_string(end - n));
            references(s, n, where);
            // Search pointers land on navigation packs; next and previous
            // VOBU are the neighbours within the cell.
            for (std::size_t e = 0; e < 42; ++e) {
                const uint32_t v = u32(dsi + 234 + 4 * e) & 0x3FFFFFFF;
                if (v == 0x3FFFFFFF) continue;
                const bool forward = e <= 20;
                const int64_t t = int64_t{n} + (forward ? int64_t{v} : -int64_t{v});
                if (t < 0 || !is_nav(s, static_cast<uint32_t>(t))) {
                    fail(where, "search pointer " + std::to_string(e) + " misses a VOBU");
                    continue;
                }
                if (e == 20 && (i + 1 >= s.navs.size() || s.navs[i + 1] != t)) fail(where, "next VOBU is not the next one");
                if (e == 21 && (i == 0 || s.navs[i - 1] != t)) fail(where, "previous VOBU is not the previous one");
            }
            for (int a = 0; a < 8; ++a) {
                const uint16_t v = u16(dsi + 402 + 2 * a);
                const uint32_t rel = v & 0x7FFF;
                if (v == 0 || rel == 0x3FFF || rel == 0x7FFF) continue;
                const int64_t t = int64_t{n} + ((v & 0x8000) ? -int64_t{rel} : int64_t{rel});
                if (t < 0 || !holds(s, static_cast<uint32_t>(t), Kind::audio, a)) {
                    fail(where, "audio sync address " + std::to_string(a) + " misses an audio pack of its stream");
                }
            }
            for (int a = 0; a < 32; ++a) {
                const uint32_t v = u32(dsi + 418 + 4 * a);
                const uint32_t rel = v & 0x7FFFFFFF;
                if (v == 0 || rel == 0x3FFFFFFF || rel == 0x7FFFFFFF) continue;
                const int64_t t = int64_t{n} + ((v & 0x80000000) ? -int64_t{rel} : int64_t{rel});
                if (t < 0 || !holds(s, static_cast<uint32_t>(t), Kind::subpicture, a)) {
                    fail(where, "subpicture sync address " + std::to_string(a) + " misses a subpicture pack of its stream");
                }
            }
        }
    }

    // The k-th reference picture's end address is the pack holding its last
    // byte (where the VOBU has a k-th reference picture).
    void references(const SpaceData& s, uint32_t n, const std::string& where) {
        std::vector<uint32_t> pack_of;
        const std::vector<uint8_t> es = vobu_video(s, n, &pack_of);
        std::vector<std::size_t> ends;  // last byte of each reference picture
        int pending = 0;                // coding type of the picture being read
        for (std::size_t i = 0; i + 4 <= es.size(); ++i) {
            if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
            const uint8_t code = es[i + 3];
            const bool ends_picture = code == 0x00 || code == 0xB3 || code == 0xB8 || code == 0xB7;
            if (ends_picture && pending != 0) {
                if (pending == 1 || pending == 2) ends.push_back(i - 1);
                pending = 0;
            }
            if (code == 0x00 && i + 6 <= es.size()) pending = (es[i + 5] >> 3) & 7;
        }
        if (pending == 1 || pending == 2) ends.push_back(es.size() - 1);
        const uint8_t* dsi = s.sector(n) + 0x407;
        for (std::size_t k = 0; k < 3 && k < ends.size(); ++k) {
            const uint32_t want = pack_of[ends[k]] - n;
            if (u32(dsi + 12 + 4 * k) != want) {
                fail(where, "reference picture " + std::to_string(k + 1) + " end " + std::to_string(u32(dsi + 12 + 4 * k)) +
                                ", expected " + std::to_string(want));
            }
        }
    }

    void cells(const SpaceData& s, const pgc_t* pgc, const std::string& where) {
        if (pgc == nullptr) return;
        for (int c = 0; c < pgc->nr_of_cells; ++c) {
            const cell_playback_t& cp = pgc->cell_playback[c];
            const std::string w = where + " cell " + std::to_string(c + 1);
            if (!is_nav(s, cp.first_sector)) fail(w, "first sector is not a VOBU start");
            if (!is_nav(s, cp.last_vobu_start_sector)) fail(w, "last VOBU start is not a VOBU start");
            else if (vobu_end(s, cp.last_vobu_start_sector) != cp.last_sector) fail(w, "last sector is not its last VOBU's end");
        }
    }

    void pgcit(const SpaceData& s, const pgcit_t* t, const std::string& where) {
        if (t == nullptr) return;
        for (int i = 0; i < t->nr_of_pgci_srp; ++i) cells(s, t->pgci_srp[i].pgc, where + " PGC " + std::to_string(i + 1));
    }

    void menus(const SpaceData& s, const ifo_handle_t* ifo) {
        if (ifo->pgci_ut != nullptr) {
            for (int l = 0; l < ifo->pgci_ut->nr_of_lus; ++l) pgcit(s, ifo->pgci_ut->lu[l].pgcit, s.name);
        }
        c_adt(s, ifo->menu_c_adt);
        admap(s, ifo->menu_vobu_admap);
    }

    void c_adt(const SpaceData& s, const c_adt_t* t) {
        if (t == nullptr) return;
        const std::size_t entries = (t->last_byte + 1 - 8) / 12;
        for (std::size_t i = 0; i < entries; ++i) {
            const cell_adr_t& a = t->cell_adr_table[i];
            const std::string w = s.name + " cell address " + std::to_string(i + 1);
            if (!is_nav(s, a.start_sector)) fail(w, "start is not a VOBU start");
            if (!is_vobu_end(s, a.last_sector) || a.last_sector < a.start_sector) fail(w, "end is not a VOBU end");
        }
    }

    void admap(const SpaceData& s, const vobu_admap_t* m) {
        if (m == nullptr) return;
        const std::size_t entries = (m->last_byte + 1 - 4) / 4;
        const std::vector<uint32_t> listed(m->vobu_start_sectors, m->vobu_start_sectors + entries);
        if (listed != s.navs) fail(s.name, "the VOBU address map is not the list of navigation packs");
    }

    void tmaps(const SpaceData& s, const vts_tmapt_t* t) {
        if (t == nullptr) return;
        for (int m = 0; m < t->nr_of_tmaps; ++m) {
            for (int e = 0; e < t->tmap[m].nr_of_entries; ++e) {
                if (!is_nav(s, t->tmap[m].map_ent[e] & 0x7FFFFFFF)) {
                    fail(s.name, "time map " + std::to_string(m + 1) + " entry " + std::to_string(e + 1) + " is not a VOBU start");
                }
            }
        }
    }
};

}  // namespace

std::vector<uint8_t> vobu_video(const SpaceData& s, uint32_t nav, std::vector<uint32_t>* pack_of_byte) {
    std::vector<uint8_t> es;
    for (uint32_t i = nav + 1; i < s.sectors() && s.kinds[i] != Kind::nav; ++i) {
        if (s.kinds[i] != Kind::video) continue;
        const uint8_t* p = s.sector(i);
        const std::size_t h = 14 + (p[13] & 7);
        const std::size_t from = h + 9 + p[h + 8];
        const std::size_t to = h + 6 + u16(p + h + 4);
        es.insert(es.end(), p + from, p + to);
        if (pack_of_byte) pack_of_byte->resize(es.size(), i);
    }
    return es;
}

bool read_disc(const std::string& folder, Disc& disc, std::string& error) {
    disc = Disc{};
    dvd_reader_t* dvd = open_dvd(folder);
    if (dvd == nullptr) {
        error = "libdvdread cannot open " + folder;
        return false;
    }
    ifo_handle_t* vmg = ifoOpen(dvd, 0);
    bool ok = vmg != nullptr && read_space(dvd, 0, DVD_READ_MENU_VOBS, "VMG menus", disc);
    const int sets = vmg ? vmg->vmgi_mat->vmg_nr_of_title_sets : 0;
    for (int n = 1; ok && n <= sets; ++n) {
        ok = read_space(dvd, n, DVD_READ_MENU_VOBS, "VTS " + std::to_string(n) + " menus", disc) &&
             read_space(dvd, n, DVD_READ_TITLE_VOBS, "VTS " + std::to_string(n) + " titles", disc);
    }
    if (vmg) ifoClose(vmg);
    DVDClose(dvd);
    if (!ok) error = "cannot read the disc in " + folder;
    return ok;
}

std::vector<std::string> check_disc(const std::string& folder, const Disc& disc) {
    Checker ck;
    dvd_reader_t* dvd = open_dvd(folder);
    ifo_handle_t* vmg = dvd ? ifoOpen(dvd, 0) : nullptr;
    if (vmg == nullptr) {
        if (dvd) DVDClose(dvd);
        return {"libdvdread cannot open the disc"};
    }
    const std::string vts_dir = video_ts_of(folder);
    for (const SpaceData& s : disc.spaces) ck.navigation(s);
    ck.menus(disc.spaces[0], vmg);
    // Sizes and the title sets' places on the disc, from the files.
    const uint64_t vmg_sectors = file_sectors(vts_dir + "/VIDEO_TS.IFO") * 2 + file_sectors(vts_dir + "/VIDEO_TS.VOB");
    if (vmg->vmgi_mat->vmg_last_sector + 1 != vmg_sectors) ck.fail("VIDEO_TS.IFO", "the video manager's last sector");
    std::vector<uint64_t> set_start(static_cast<std::size_t>(vmg->vmgi_mat->vmg_nr_of_title_sets) + 2, vmg_sectors);
    const int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
    for (int n = 1; n <= sets; ++n) {
        const std::string base = vts_dir + "/VTS_" + two(n) + "_";
        uint64_t sectors = file_sectors(base + "0.IFO") * 2 + file_sectors(base + "0.VOB");
        for (int k = 1; k <= 9; ++k) sectors += file_sectors(base + std::to_string(k) + ".VOB");
        set_start[static_cast<std::size_t>(n) + 1] = set_start[static_cast<std::size_t>(n)] + sectors;
        ifo_handle_t* vts = ifoOpen(dvd, n);
        if (vts == nullptr) {
            ck.fail("VTS_" + two(n) + "_0.IFO", "libdvdread rejects it");
            continue;
        }
        const SpaceData& menu = disc.spaces[static_cast<std::size_t>(2 * n - 1)];
        const SpaceData& title = disc.spaces[static_cast<std::size_t>(2 * n)];
        ck.menus(menu, vts);
        ck.pgcit(title, vts->vts_pgcit, title.name);
        ck.c_adt(title, vts->vts_c_adt);
        ck.admap(title, vts->vts_vobu_admap);
        ck.tmaps(title, vts->vts_tmapt);
        if (vts->vtsi_mat->vts_last_sector + 1 != sectors) ck.fail(base + "0.IFO", "the title set's last sector");
        if (vts->vtsi_mat->vtstt_vobs != file_sectors(base + "0.IFO") + file_sectors(base + "0.VOB")) {
            ck.fail(base + "0.IFO", "the title VOBs' start");
        }
        ifoClose(vts);
    }
    for (int t = 0; vmg->tt_srpt && t < vmg->tt_srpt->nr_of_srpts; ++t) {
        const title_info_t& ti = vmg->tt_srpt->title[t];
        if (ti.title_set_nr < 1 || ti.title_set_nr > sets || ti.title_set_sector != set_start[ti.title_set_nr]) {
            ck.fail("VIDEO_TS.IFO", "title " + std::to_string(t + 1) + "'s title set sector");
        }
    }
    ifoClose(vmg);
    DVDClose(dvd);
    return ck.problems;
}

}  // namespace quorvex::dvd_test
