// Rewriting a VOB space VOBU by VOBU. Each VOBU's video elementary stream is
// cut into pictures (the headers before a picture belong to it), each
// picture thinned with quorvex_end_picture, and the thinner stream packed
// again into the VOBU's own video pack slots: output pack k takes the slot
// (pack header, SCR and all) of the input pack that carried the input byte
// matching its first byte, or the next free slot. Slots left over are left
// out; audio, subpicture, padding and navigation packs stay where they were
// relative to the slots, byte for byte. Every output byte thus reaches the
// decoder no earlier than the byte it replaces (to within one pack), so the
// input's VBV schedule still holds with pictures that only became smaller.
// A second pass fixes the sector fields of every navigation pack.
#include "vob_space.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "quorvex/quorvex_stream.h"

namespace quorvex::dvd {

bool SpaceMap::map_start(uint32_t old, uint32_t& out) const {
    if (identity) {
        out = old;
        return old < old_size;
    }
    const auto it = std::lower_bound(vobu_old.begin(), vobu_old.end(), old);
    if (it == vobu_old.end() || *it != old) return false;
    out = vobu_new[static_cast<std::size_t>(it - vobu_old.begin())];
    return true;
}

bool SpaceMap::map_end(uint32_t old, uint32_t& out) const {
    if (identity) {
        out = old;
        return old < old_size;
    }
    // The last sector of a VOBU is the one before the next VOBU's start, or
    // the space's last sector.
    const auto it = std::upper_bound(vobu_old.begin(), vobu_old.end(), old);
    if (it == vobu_old.begin()) return false;
    const std::size_t i = static_cast<std::size_t>(it - vobu_old.begin()) - 1;
    const uint32_t old_end = i + 1 < vobu_old.size() ? vobu_old[i + 1] - 1 : old_size - 1;
    if (old != old_end) return false;
    out = vobu_new_end[i];
    return true;
}

bool SpaceMap::map_pack(uint32_t old, uint32_t& out) const {
    if (identity) {
        out = old;
        return old < old_size;
    }
    if (old >= pack_new.size() || pack_new[old] == kNoSector) return false;
    out = pack_new[old];
    return true;
}

namespace {

uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Navigation pack layout: PCI data from byte 0x2D, DSI data from 0x407.
constexpr std::size_t kPci = 0x2D;
constexpr std::size_t kDsi = 0x407;

enum class PackKind { nav, video, other, invalid };

struct Pack {
    PackKind kind = PackKind::invalid;
    std::size_t header = 0;      // bytes of the pack header
    std::size_t payload = 0;     // video: offset of the elementary-stream bytes
    std::size_t payload_end = 0; // video: end of the PES packet
    bool scrambled = false;
};

Pack parse_pack(const uint8_t* p) {
    Pack k;
    // An MPEG-2 pack header: '01' after the start code.
    if (get32(p) != 0x000001BA || (p[4] & 0xC0) != 0x40) return k;
    k.header = 14 + (p[13] & 7);
    const uint8_t* q = p + k.header;
    if (k.header + 6 > kSector || q[0] != 0 || q[1] != 0 || q[2] != 1) return k;
    const uint8_t id = q[3];
    if (id == 0xBB) {
        // A navigation pack: PCI and DSI packets at their fixed places.
        const std::size_t pci = k.header + 6 + get16(q + 4);
        if (pci == kPci - 7 && get32(p + pci) == 0x000001BF && p[pci + 6] == 0x00 && get32(p + kDsi - 7) == 0x000001BF &&
            p[kDsi - 1] == 0x01) {
            k.kind = PackKind::nav;
        }
        return k;
    }
    const std::size_t end = k.header + 6 + get16(q + 4);
    if (end > kSector) return k;
    if (id == 0xBD || (id >= 0xC0 && id <= 0xEF)) {
        // MPEG-2 PES header: scrambling control in bits 5..4 of its first flag byte.
        if (k.header + 9 > end || (q[6] & 0xC0) != 0x80) return k;
        k.scrambled = (q[6] & 0x30) != 0;
        if (id == 0xE0) {
            k.payload = k.header + 9 + q[8];
            k.payload_end = end;
            if (k.payload > end) return k;
            k.kind = PackKind::video;
            return k;
        }
    }
    k.kind = PackKind::other;
    return k;
}

// The optional PES fields after PTS/DTS that an output pack keeps from the
// input pack whose slot it takes (in DVDs, the P-STD buffer of a VOBU's
// first video pack); stuffing bytes are not kept.
struct PesTemplate {
    uint8_t flags1 = 0x80, flags2 = 0;  // flags2 without PTS_DTS_flags
    uint8_t extra[48] = {};
    std::size_t extra_size = 0;
};

bool pes_template(const uint8_t* p, const Pack& k, PesTemplate& t) {
    const uint8_t* q = p + k.header;
    t.flags1 = q[6];
    t.flags2 = q[7] & 0x3F;
    const uint8_t* f = q + 9;
    const uint8_t* end = q + 9 + q[8];
    const unsigned pts_dts = q[7] >> 6;
    f += pts_dts == 2 ? 5 : pts_dts == 3 ? 10 : 0;
    const uint8_t* from = f;
    if (t.flags2 & 0x20) f += 6;  // ESCR
    if (t.flags2 & 0x10) f += 3;  // ES rate
    if (t.flags2 & 0x08) f += 1;  // DSM trick mode
    if (t.flags2 & 0x04) f += 1;  // additional copy info
    if (t.flags2 & 0x02) f += 2;  // previous PES CRC
    if (t.flags2 & 0x01) {        // extension
        if (f >= end) return false;
        const uint8_t ext = *f++;
        if (ext & 0x80) f += 16;
        if (ext & 0x40) {
            if (f >= end) return false;
            f += 1 + *f;
        }
        if (ext & 0x20) f += 2;
        if (ext & 0x10) f += 2;
        if (ext & 0x01) {
            if (f >= end) return false;
            f += 1 + (*f & 0x7F);
        }
    }
    if (f > end || static_cast<std::size_t>(f - from) > sizeof t.extra) return false;
    t.extra_size = static_cast<std::size_t>(f - from);
    std::memcpy(t.extra, from, t.extra_size);
    return true;
}

// One picture of a VOBU (or the headers at the end of its video).
struct Unit {
    std::size_t in_start = 0, in_size = 0;
    std::size_t out_start = 0, out_size = 0;
    std::size_t in_picture = kNoPicture, out_picture = kNoPicture;  // offsets of its picture start code
    int coding_type = 0;
    uint8_t stamps[10] = {};  // the input's PTS (and DTS) bytes for this picture
    std::size_t stamp_size = 0;
    unsigned stamp_flags = 0;  // PTS_DTS_flags
    static constexpr std::size_t kNoPicture = ~std::size_t{0};
};

bool is_prefix(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

std::size_t find_picture(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0x00) return i;
    }
    return Unit::kNoPicture;
}

// Cuts a VOBU's video into units: a unit starts at a sequence header, GOP
// header, picture start code or sequence end code once the current unit
// holds a picture.
std::vector<Unit> cut_units(const std::vector<uint8_t>& es) {
    std::vector<Unit> units;
    Unit cur;
    bool has_picture = false;
    for (std::size_t i = 0; i + 4 <= es.size(); ++i) {
        if (!is_prefix(&es[i])) continue;
        const uint8_t code = es[i + 3];
        const bool unit_level = code == 0xB3 || code == 0xB8 || code == 0x00 || code == 0xB7;
        if (unit_level && has_picture) {
            cur.in_size = i - cur.in_start;
            units.push_back(cur);
            cur = Unit{};
            cur.in_start = i;
            has_picture = false;
        }
        if (code == 0x00) {
            if (!has_picture) {
                cur.in_picture = i - cur.in_start;
                if (i + 6 <= es.size()) cur.coding_type = (es[i + 5] >> 3) & 7;
            }
            has_picture = true;
        }
        i += 2;
    }
    cur.in_size = es.size() - cur.in_start;
    if (cur.in_size > 0) units.push_back(cur);
    return units;
}

// One streaming instance for the space; each unit goes in with
// quorvex_end_picture so its picture is complete when the call returns.
class Thinner {
public:
    Thinner(int64_t threads, double ratio) : s_(quorvex_create()) {
        const int64_t share = static_cast<int64_t>(ratio * 10000 + 0.5);
        if (s_ != nullptr && (quorvex_is_error(quorvex_set(s_, quorvex_p_threads, threads)) ||
                              (share > 0 && quorvex_is_error(quorvex_set(s_, quorvex_p_ratio, share))))) {
            quorvex_free(s_);
            s_ = nullptr;
        }
    }
    ~Thinner() { quorvex_free(s_); }
    Thinner(const Thinner&) = delete;
    Thinner& operator=(const Thinner&) = delete;
    bool ok() const { return s_ != nullptr; }

    // Appends the unit's output to out; kept is false when the library left
    // the picture out.
    bool thin(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out, bool& kept, std::string& why) {
        const std::size_t start = out.size();
        if (!run(data, size, quorvex_end_picture, out, why)) return false;
        int pictures = 0, kept_pictures = 0;
        quorvex_event ev{};
        while (quorvex_next_event(s_, &ev) == 1) {
            if (ev.kind != quorvex_event_picture) continue;
            ++pictures;
            kept_pictures += ev.kept ? 1 : 0;
        }
        // After a left-out picture the prefix that opens the next input goes
        // with it; the unit's output begins with that prefix as its input did.
        if (out.size() > start && size >= 3 && is_prefix(data) && !(out.size() - start >= 3 && is_prefix(&out[start]))) {
            static constexpr uint8_t kPrefix[3] = {0, 0, 1};
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), kPrefix, kPrefix + 3);
        }
        kept = pictures > 0 ? kept_pictures == pictures : out.size() > start || size == 0;
        return true;
    }

    bool finish(std::vector<uint8_t>& out, std::string& why) { return run(nullptr, 0, quorvex_end, out, why); }

private:
    bool run(const uint8_t* data, std::size_t size, quorvex_directive d, std::vector<uint8_t>& into, std::string& why) {
        quorvex_in_buffer in{data, size, 0};
        std::size_t left = 0;
        do {
            const std::size_t used = into.size();
            into.resize(used + std::max<std::size_t>(64 * 1024, size + size / 8));
            quorvex_out_buffer out{into.data() + used, into.size() - used, 0};
            left = quorvex_process(s_, &out, &in, d);
            into.resize(used + out.pos);
            if (quorvex_is_error(left)) {
                why = std::string("video rejected: ") + quorvex_error_name(left);
                return false;
            }
        } while (left > 0);
        return true;
    }

    quorvex_stream* s_;
};

// What pass 2 needs of each VOBU besides the maps.
struct VobuFacts {
    uint32_t old_start = 0, old_end = 0;
    uint32_t refs[3] = {};  // new relative end addresses of the reference pictures
};

class SpaceWriter {
public:
    SpaceWriter(const SectorReader& read, uint32_t size, SectorSink& sink, SpaceMap& map, SpaceStats& stats,
                std::string& why, int64_t threads, double ratio)
        : read_(read), size_(size), sink_(sink), map_(map), stats_(stats), why_(why), thinner_(threads, ratio) {}

    SpaceFailure run() {
        map_ = SpaceMap{};
        map_.identity = false;
        map_.old_size = size_;
        map_.pack_new.assign(size_, kNoSector);
        if (!thinner_.ok()) return fail(SpaceFailure::refuse_disc, "cannot create the library's instance (out of memory, threads or ratio)");
        if (size_ == 0) return SpaceFailure::none;
        // Find the VOBUs: each starts with a navigation pack.
        constexpr uint32_t kStep = 512;
        std::vector<uint8_t> sectors(std::size_t{kStep} * kSector);
        std::vector<uint32_t> starts;
        for (uint32_t first = 0; first < size_; first += kStep) {
            const uint32_t n = std::min(kStep, size_ - first);
            if (!read_(first, n, sectors.data())) return fail(SpaceFailure::refuse_disc, "read error in sectors " + std::to_string(first) + "..");
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t s = first + i;
                const Pack k = parse_pack(&sectors[std::size_t{i} * kSector]);
                if (k.scrambled) return fail(SpaceFailure::refuse_disc, "encrypted sectors (sector " + std::to_string(s) + ")");
                if (k.kind == PackKind::invalid) return fail(SpaceFailure::copy_space, "sector " + std::to_string(s) + " is not a DVD pack");
                if (k.kind == PackKind::nav) starts.push_back(s);
            }
        }
        if (starts.empty() || starts.front() != 0) return fail(SpaceFailure::copy_space, "the VOBs do not start with a navigation pack");
        map_.vobu_old = starts;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const uint32_t end = i + 1 < starts.size() ? starts[i + 1] : size_;
            if (const SpaceFailure f = vobu(starts[i], end); f != SpaceFailure::none) return f;
        }
        std::vector<uint8_t> tail;
        if (!thinner_.finish(tail, why_)) return SpaceFailure::copy_space;
        if (!tail.empty()) return fail(SpaceFailure::copy_space, "video left pending at the end of the VOBs");
        map_.new_size = sink_.size();
        return patch_navigation();
    }

private:
    SpaceFailure fail(SpaceFailure f, const std::string& why) {
        why_ = why;
        return f;
    }

    SpaceFailure vobu(uint32_t start, uint32_t end) {
        const uint32_t count = end - start;
        in_.resize(std::size_t{count} * kSector);
        if (!read_(start, count, in_.data())) return fail(SpaceFailure::refuse_disc, "read error in sectors " + std::to_string(start) + "..");
        ++stats_.vobus;
        // The video of this VOBU and its slots.
        es_.clear();
        slots_.clear();
        slot_offset_.clear();
        std::vector<Pack> packs(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = &in_[std::size_t{i} * kSector];
            packs[i] = parse_pack(p);
            if (packs[i].kind != PackKind::video) continue;
            slots_.push_back(i);
            slot_offset_.push_back(es_.size());
            es_.insert(es_.end(), p + packs[i].payload, p + packs[i].payload_end);
        }
        std::vector<Unit> units;
        out_.clear();
        if (!es_.empty()) {
            const uint8_t code = es_.size() >= 4 && is_prefix(es_.data()) ? es_[3] : 0xFF;
            if (code != 0xB3 && code != 0xB8 && code != 0x00 && code != 0xB7) {
                return fail(SpaceFailure::copy_space, "a VOBU at sector " + std::to_string(start) + " does not start its video at a picture");
            }
            units = cut_units(es_);
            if (!thin_units(units)) return SpaceFailure::copy_space;
            stamp_units(packs, units);
        }
        stats_.video_in += es_.size();
        // Pack the output into the slots.
        std::vector<std::vector<uint8_t>> out_packs;
        std::vector<std::size_t> out_slot;
        std::vector<std::size_t> out_offset;
        bool fits = pack_video(packs, units, out_packs, out_slot, out_offset);
        if (!fits) {
            ++stats_.vobus_video_kept;
            out_.assign(es_.begin(), es_.end());
            for (Unit& u : units) {
                u.out_start = u.in_start;
                u.out_size = u.in_size;
            }
        }
        stats_.video_out += out_.size();
        // Write the VOBU: every non-video pack, and each used slot.
        const uint32_t new_start = sink_.size();
        std::vector<uint32_t> new_local(count, kNoSector);
        std::vector<uint8_t> block;
        block.reserve(std::size_t{count} * kSector);
        std::size_t next_out = 0;
        uint32_t written = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = &in_[std::size_t{i} * kSector];
            if (packs[i].kind == PackKind::video && fits) {
                if (next_out >= out_slot.size() || slots_[out_slot[next_out]] != i) continue;
                block.insert(block.end(), out_packs[next_out].begin(), out_packs[next_out].end());
                ++next_out;
            } else {
                block.insert(block.end(), p, p + kSector);
            }
            new_local[i] = written++;
            map_.pack_new[start + i] = new_start + new_local[i];
        }
        if (!sink_.append(block.data(), written)) return fail(SpaceFailure::refuse_disc, "cannot write the output VOBs");
        map_.vobu_new.push_back(new_start);
        map_.vobu_new_end.push_back(new_start + written - 1);
        // The reference-picture end addresses, from the input's.
        VobuFacts facts;
        facts.old_start = start;
        facts.old_end = end - 1;
        const uint8_t* dsi = &in_[kDsi];
        auto new_end_of = [&](std::size_t out_last, std::size_t in_last) -> uint32_t {
            if (!fits) return static_cast<uint32_t>(slots_[slot_of(in_last)]);
            const std::size_t k = static_cast<std::size_t>(std::upper_bound(out_offset.begin(), out_offset.end(), out_last) - out_offset.begin()) - 1;
            return new_local[slots_[out_slot[k]]];
        };
        std::vector<std::size_t> refs;  // units holding reference pictures
        for (std::size_t u = 0; u < units.size(); ++u) {
            if (units[u].coding_type == 1 || units[u].coding_type == 2) refs.push_back(u);
        }
        for (int r = 0; r < 3; ++r) {
            const uint32_t old = get32(dsi + 12 + 4 * r);
            if (old == 0) continue;
            if (old >= count) return fail(SpaceFailure::copy_space, "a reference-picture end address points past its VOBU at sector " + std::to_string(start));
            if (old == count - 1) {
                facts.refs[r] = written - 1;
                continue;
            }
            // The r-th reference picture when it ends in that pack, else the
            // last unit ending there.
            auto ends_in = [&](std::size_t u) {
                return slots_[slot_of(units[u].in_start + units[u].in_size - 1)] == old;
            };
            std::size_t chosen = Unit::kNoPicture;
            if (static_cast<std::size_t>(r) < refs.size() && ends_in(refs[static_cast<std::size_t>(r)])) {
                chosen = refs[static_cast<std::size_t>(r)];
            } else {
                for (std::size_t u = 0; u < units.size(); ++u) {
                    if (ends_in(u)) chosen = u;
                }
            }
            if (chosen == Unit::kNoPicture) {
                return fail(SpaceFailure::copy_space, "a reference-picture end address at sector " + std::to_string(start) + " is not where a picture ends");
            }
            const Unit& u = units[chosen];
            facts.refs[r] = new_end_of(u.out_start + u.out_size - 1, u.in_start + u.in_size - 1);
        }
        facts_.push_back(facts);
        return SpaceFailure::none;
    }

    std::size_t slot_of(std::size_t es_offset) const {
        return static_cast<std::size_t>(std::upper_bound(slot_offset_.begin(), slot_offset_.end(), es_offset) - slot_offset_.begin()) - 1;
    }

    bool thin_units(std::vector<Unit>& units) {
        for (Unit& u : units) {
            bool kept = true;
            u.out_start = out_.size();
            if (!thinner_.thin(&es_[u.in_start], u.in_size, out_, kept, why_)) return false;
            if (!kept) {
                // A picture the library leaves out (its references are not in
                // this space) keeps its input bytes: its time and the VOBU's
                // structure stay.
                out_.resize(u.out_start);
                out_.insert(out_.end(), es_.begin() + static_cast<std::ptrdiff_t>(u.in_start),
                            es_.begin() + static_cast<std::ptrdiff_t>(u.in_start + u.in_size));
                ++stats_.pictures_passed;
            }
            u.out_size = out_.size() - u.out_start;
            if (u.in_picture != Unit::kNoPicture) {
                ++stats_.pictures;
                u.out_picture = find_picture(&out_[u.out_start], u.out_size);
                if (u.out_picture == Unit::kNoPicture) {
                    why_ = "a picture's start code went missing";
                    return false;
                }
            }
        }
        return true;
    }

    // Each picture takes the PTS/DTS of the input PES packet in which its
    // picture start code began, when it was the first to begin there.
    void stamp_units(const std::vector<Pack>& packs, std::vector<Unit>& units) {
        std::size_t last_slot = ~std::size_t{0};
        for (Unit& u : units) {
            if (u.in_picture == Unit::kNoPicture) continue;
            const std::size_t slot = slot_of(u.in_start + u.in_picture);
            if (slot == last_slot) continue;
            last_slot = slot;
            const uint8_t* p = &in_[std::size_t{slots_[slot]} * kSector];
            const uint8_t* q = p + packs[slots_[slot]].header;
            const unsigned flags = q[7] >> 6;
            if (flags == 2 || flags == 3) {
                u.stamp_flags = flags;
                u.stamp_size = flags == 2 ? 5 : 10;
                std::memcpy(u.stamps, q + 9, u.stamp_size);
            }
        }
    }

    // Cuts out_ into packs in the slots of this VOBU; false when they do not fit.
    bool pack_video(const std::vector<Pack>& packs, const std::vector<Unit>& units,
                    std::vector<std::vector<uint8_t>>& out_packs, std::vector<std::size_t>& out_slot,
                    std::vector<std::size_t>& out_offset) {
        std::size_t o = 0, u = 0, next_slot = 0;
        while (o < out_.size()) {
            while (u + 1 < units.size() && units[u].out_start + units[u].out_size <= o) ++u;
            const Unit& cur = units[u];
            // The input byte matching o, and its slot.
            const std::size_t d = o - cur.out_start;
            const std::size_t in_at = cur.in_start + (cur.out_size == 0 ? 0 : std::min(cur.in_size - 1, d * cur.in_size / cur.out_size));
            std::size_t slot = std::max(slot_of(in_at), next_slot);
            if (slot >= slots_.size()) return false;
            const uint8_t* tp = &in_[std::size_t{slots_[slot]} * kSector];
            PesTemplate t;
            if (!pes_template(tp, packs[slots_[slot]], t)) return false;
            const std::size_t header = packs[slots_[slot]].header;
            const std::size_t fixed = header + 9 + t.extra_size;
            std::size_t room = kSector - fixed;
            // The first picture starting in this pack gives its PTS/DTS, if
            // the input had one for it. When the stamp would push that
            // picture's start out of the pack, the pack ends before it.
            const Unit* stamped = nullptr;
            std::size_t limit = out_.size() - o;
            for (std::size_t v = u; v < units.size() && units[v].out_start < o + room; ++v) {
                if (units[v].out_picture == Unit::kNoPicture) continue;
                const std::size_t at = units[v].out_start + units[v].out_picture;
                if (at < o) continue;
                if (at >= o + room || units[v].stamp_size == 0) break;
                if (at < o + room - units[v].stamp_size) {
                    stamped = &units[v];
                } else {
                    limit = at - o;
                }
                break;
            }
            if (stamped != nullptr) room -= stamped->stamp_size;
            const std::size_t take = std::min(room, limit);
            std::vector<uint8_t> pk(kSector, 0xFF);
            std::memcpy(pk.data(), tp, header);
            uint8_t* q = pk.data() + header;
            const std::size_t gap = room - take;  // bytes to fill
            const std::size_t stuffing = gap < 6 ? gap : 0;
            const std::size_t header_data = (stamped ? stamped->stamp_size : 0) + t.extra_size + stuffing;
            const std::size_t pes_size = 9 + header_data + take;
            q[0] = 0;
            q[1] = 0;
            q[2] = 1;
            q[3] = 0xE0;
            put16(q + 4, static_cast<uint16_t>(pes_size - 6));
            q[6] = t.flags1;
            q[7] = static_cast<uint8_t>(t.flags2 | (stamped ? stamped->stamp_flags << 6 : 0));
            q[8] = static_cast<uint8_t>(header_data);
            uint8_t* f = q + 9;
            if (stamped) {
                std::memcpy(f, stamped->stamps, stamped->stamp_size);
                f += stamped->stamp_size;
            }
            std::memcpy(f, t.extra, t.extra_size);
            f += t.extra_size + stuffing;  // stuffing bytes are 0xFF already
            std::memcpy(f, &out_[o], take);
            f += take;
            if (gap >= 6) {
                // A padding packet fills the rest of the pack.
                f[0] = 0;
                f[1] = 0;
                f[2] = 1;
                f[3] = 0xBE;
                put16(f + 4, static_cast<uint16_t>(gap - 6));
            }
            out_packs.push_back(std::move(pk));
            out_slot.push_back(slot);
            out_offset.push_back(o);
            next_slot = slot + 1;
            o += take;
        }
        return true;
    }

    // Pass 2: the sector fields of every navigation pack, now that every
    // VOBU's new place is known.
    SpaceFailure patch_navigation() {
        std::vector<uint8_t> nav(kSector);
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            const VobuFacts& f = facts_[i];
            const uint32_t ns = map_.vobu_new[i];
            if (!sink_.read(ns, nav.data())) return fail(SpaceFailure::refuse_disc, "cannot read back the output VOBs");
            uint8_t* pci = nav.data() + kPci;
            uint8_t* dsi = nav.data() + kDsi;
            const std::string where = " in the navigation pack at sector " + std::to_string(f.old_start);
            if (get32(pci) != f.old_start || get32(dsi + 4) != f.old_start) return fail(SpaceFailure::copy_space, "a wrong own address" + where);
            if (get32(dsi + 8) != f.old_end - f.old_start) return fail(SpaceFailure::copy_space, "a wrong VOBU end address" + where);
            for (std::size_t b = 0; b < 36; ++b) {
                if (pci[60 + b] != 0) return fail(SpaceFailure::copy_space, "angle addresses (multi-angle)" + where);
            }
            for (std::size_t b = 34; b < 42; ++b) {
                if (dsi[b] != 0) return fail(SpaceFailure::copy_space, "interleaved units (multi-angle)" + where);
            }
            for (std::size_t b = 180; b < 234; ++b) {
                if (dsi[b] != 0) return fail(SpaceFailure::copy_space, "seamless angle addresses (multi-angle)" + where);
            }
            put32(pci, ns);
            put32(dsi + 4, ns);
            put32(dsi + 8, map_.vobu_new_end[i] - ns);
            for (int r = 0; r < 3; ++r) put32(dsi + 12 + 4 * r, f.refs[r]);
            // Search pointers: forward for next_video, fwda and next_vobu,
            // backward for prev_vobu, bwda and prev_video.
            for (std::size_t e = 0; e < 42; ++e) {
                uint8_t* at = dsi + 234 + 4 * e;
                const uint32_t v = get32(at);
                const uint32_t rel = v & 0x3FFFFFFF;
                if (rel == 0x3FFFFFFF) continue;
                const bool forward = e <= 20;
                const int64_t target = int64_t{f.old_start} + (forward ? int64_t{rel} : -int64_t{rel});
                uint32_t nt = 0;
                if (target < 0 || !map_.map_start(static_cast<uint32_t>(target), nt)) {
                    return fail(SpaceFailure::copy_space, "a search pointer that misses a VOBU" + where);
                }
                const uint32_t nrel = forward ? nt - ns : ns - nt;
                put32(at, (v & 0xC0000000) | nrel);
            }
            // Audio and subpicture sync addresses: bit 15 (31) set points backward.
            for (std::size_t a = 0; a < 8; ++a) {
                uint8_t* at = dsi + 402 + 2 * a;
                const uint16_t v = get16(at);
                const uint32_t rel = v & 0x7FFF;
                if (v == 0 || rel == 0x7FFF || rel == 0x3FFF) continue;
                uint32_t nrel = 0;
                if (!sync_target(f.old_start, ns, rel, (v & 0x8000) != 0, nrel) || nrel > 0x3FFE) {
                    return fail(SpaceFailure::copy_space, "an audio sync address that misses its pack" + where);
                }
                put16(at, static_cast<uint16_t>((v & 0x8000) | nrel));
            }
            for (std::size_t a = 0; a < 32; ++a) {
                uint8_t* at = dsi + 418 + 4 * a;
                const uint32_t v = get32(at);
                const uint32_t rel = v & 0x7FFFFFFF;
                if (v == 0 || rel == 0x7FFFFFFF || rel == 0x3FFFFFFF) continue;
                uint32_t nrel = 0;
                if (!sync_target(f.old_start, ns, rel, (v & 0x80000000) != 0, nrel)) {
                    return fail(SpaceFailure::copy_space, "a subpicture sync address that misses its pack" + where);
                }
                put32(at, (v & 0x80000000) | nrel);
            }
            if (!sink_.write(ns, nav.data())) return fail(SpaceFailure::refuse_disc, "cannot write the output VOBs");
        }
        return SpaceFailure::none;
    }

    bool sync_target(uint32_t old_start, uint32_t ns, uint32_t rel, bool backward, uint32_t& nrel) const {
        const int64_t target = int64_t{old_start} + (backward ? -int64_t{rel} : int64_t{rel});
        uint32_t nt = 0;
        if (target < 0 || !map_.map_pack(static_cast<uint32_t>(target), nt)) return false;
        if (backward ? nt > ns : nt < ns) return false;
        nrel = backward ? ns - nt : nt - ns;
        return true;
    }

    const SectorReader& read_;
    uint32_t size_;
    SectorSink& sink_;
    SpaceMap& map_;
    SpaceStats& stats_;
    std::string& why_;
    Thinner thinner_;
    std::vector<uint8_t> in_, es_, out_;
    std::vector<uint32_t> slots_;        // VOBU-local sector of each video pack
    std::vector<std::size_t> slot_offset_; // its first byte in es_
    std::vector<VobuFacts> facts_;
};

}  // namespace

SpaceFailure rewrite_space(const SectorReader& read, uint32_t size, SectorSink& sink, SpaceMap& map,
                           SpaceStats& stats, std::string& why, int64_t threads, double ratio) {
    stats = SpaceStats{};
    return SpaceWriter(read, size, sink, map, stats, why, threads, ratio).run();
}

bool count_video_packs(const SectorReader& read, uint32_t size, uint64_t& packs) {
    constexpr uint32_t kStep = 512;
    std::vector<uint8_t> buf(std::size_t{kStep} * kSector);
    for (uint32_t s = 0; s < size; s += kStep) {
        const uint32_t n = std::min(kStep, size - s);
        if (!read(s, n, buf.data())) return false;
        for (uint32_t i = 0; i < n; ++i) packs += parse_pack(&buf[std::size_t{i} * kSector]).kind == PackKind::video ? 1 : 0;
    }
    return true;
}

SpaceFailure copy_space(const SectorReader& read, uint32_t size, SectorSink& sink, SpaceMap& map, std::string& why) {
    map = SpaceMap{};
    map.old_size = map.new_size = size;
    constexpr uint32_t kStep = 512;
    std::vector<uint8_t> buf(std::size_t{kStep} * kSector);
    for (uint32_t s = 0; s < size; s += kStep) {
        const uint32_t n = std::min(kStep, size - s);
        if (!read(s, n, buf.data())) {
            why = "read error in sectors " + std::to_string(s) + "..";
            return SpaceFailure::refuse_disc;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (parse_pack(&buf[std::size_t{i} * kSector]).scrambled) {
                why = "encrypted sectors (sector " + std::to_string(s + i) + ")";
                return SpaceFailure::refuse_disc;
            }
        }
        if (!sink.append(buf.data(), n)) {
            why = "cannot write the output VOBs";
            return SpaceFailure::refuse_disc;
        }
    }
    return SpaceFailure::none;
}

}  // namespace quorvex::dvd
