#!/usr/bin/env python3
"""Makes the fuzz seed corpora from the test fixtures.

seeds/stream/: each fixture cut down to a few KB at start codes (its headers,
then the first slices of its first pictures, then a sequence end), plus
hand-made edge cases. Each file ends with the two run-size bytes that
fuzz_stream reads from the end of its input.

seeds/slice/: single slice chunks with the nine parameter bytes of
fuzz_slice taken from the headers of their picture, plus hand-made slices.

Run from the repository root: python3 fuzz/make_seeds.py
"""
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
STREAM_SEEDS = ROOT / "fuzz" / "seeds" / "stream"
SLICE_SEEDS = ROOT / "fuzz" / "seeds" / "slice"

FIXTURES = [
    "tiny_m1_qcif_ibbp.m1v",
    "tiny_m2_cif_interlaced_nlq_matrices.m2v",
    "tiny_m2_qcif_intra_q1.m2v",
    "tiny_m2enc_cif_dualprime_frame.m2v",
    "tiny_m2enc_cif_field.m2v",
    "tiny_opengop_start_altscan.m2v",
    "x_mpeg1_d_pictures.m1v",
    "m2_qcif_closedgop.m2v",
    "m2_odd_100x76.m2v",
]

PREFIX = b"\x00\x00\x01"
SEQUENCE_END = PREFIX + b"\xb7"


def chunks(stream):
    """(value, bytes after the value byte up to the next prefix) in stream order,
    found as the splitter finds them; the value of the head is None."""
    out = []
    value, start, window, i = None, 0, 0xFFFFFF, 0
    while i < len(stream):
        b = stream[i]
        if window == 0x000001:
            out.append((value, stream[start:i - 3]))
            value, start, window = b, i + 1, 0xFFFFFF
        else:
            window = ((window << 8) | b) & 0xFFFFFF
        i += 1
    out.append((value, stream[start:]))
    return out


def is_slice(value):
    return value is not None and 0x01 <= value <= 0xAF


def cut_down(stream, pictures=4, per_picture=700):
    """Headers before the first picture, then for the first pictures their
    headers and as many leading slices as fit per_picture bytes."""
    out = bytearray()
    seen = 0
    budget = 0
    for value, body in chunks(stream):
        if value is None:
            out += body
            continue
        if value == 0x00:
            seen += 1
            if seen > pictures:
                break
            budget = per_picture
        if is_slice(value):
            if budget <= 0:
                continue
            budget -= len(body) + 4
        out += PREFIX + bytes([value]) + body
    return bytes(out) + SEQUENCE_END


class Headers:
    """The header values fuzz_slice takes, tracked through a stream."""

    def __init__(self):
        self.width = self.height = 0
        self.mpeg1 = 1
        self.coding_type = 0
        self.structure = 3
        self.fpfd = 1
        self.cmv = self.qst = self.ivf = self.alt = 0
        self.f = [1, 1, 1, 1]  # stored value + 1, one nibble each

    def update(self, value, b):
        if value == 0xB3 and len(b) >= 8:
            self.width = ((b[0] << 4) | (b[1] >> 4)) + 15 >> 4
            self.height = (((b[1] & 15) << 8) | b[2]) + 15 >> 4
            self.mpeg1, self.structure, self.fpfd, self.qst, self.cmv = 1, 3, 1, 0, 0
        elif value == 0xB5 and b:
            ident = b[0] >> 4
            if ident == 1:
                self.mpeg1 = 0
            elif ident == 8 and len(b) >= 4:
                self.f = [b[0] & 15, b[1] >> 4, b[1] & 15, b[2] >> 4]
                self.structure = b[2] & 3
                self.fpfd = (b[3] >> 6) & 1
                self.cmv = (b[3] >> 5) & 1
                self.qst = (b[3] >> 4) & 1
                self.ivf = (b[3] >> 3) & 1
                self.alt = (b[3] >> 2) & 1
        elif value == 0x00 and len(b) >= 5:
            self.coding_type = (b[1] >> 3) & 7
            forward = ((b[3] & 3) << 1) | (b[4] >> 7)
            backward = (b[4] >> 3) & 7
            self.f = [forward, ((b[3] >> 2) & 1) + 1, backward, ((b[4] >> 6) & 1) + 1]

    def parameters(self, slice_code):
        return bytes([
            self.coding_type | self.structure << 3 | self.fpfd << 5 | self.cmv << 6 | self.mpeg1 << 7,
            self.qst | self.ivf << 1 | self.alt << 2,
            self.f[0] | self.f[1] << 4,
            self.f[2] | self.f[3] << 4,
            min(self.width, 255),
            min(self.height, 255),
            slice_code - 1,
            0,
            16,
        ])


def slice_seeds(stream, per_type=2, limit=6000):
    """Slice chunks (with their closing prefix) of different picture kinds."""
    headers = Headers()
    taken = {}
    seeds = []
    items = chunks(stream)
    for n, (value, body) in enumerate(items):
        if value is None:
            continue
        if not is_slice(value):
            headers.update(value, body)
            continue
        key = (headers.coding_type, headers.structure)
        if taken.get(key, 0) >= per_type or len(body) + 3 > limit:
            continue
        closed = body + PREFIX if n + 1 < len(items) else body
        taken[key] = taken.get(key, 0) + 1
        seeds.append((key, headers.parameters(value) + closed))
    return seeds


def bits_to_bytes(bits):
    bits = bits.replace(" ", "")
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def handmade_slices():
    # I frame picture, MPEG-2, B-14: quantiser 5, intra_slice_flag with two
    # extra_information_slice bytes, macroblock_stuffing, macroblock_escape,
    # then intra macroblocks whose blocks hold a DC, one AC level and an escape.
    luma = "100" + "110" + "0000 01 000001 0000 0000 0011" + "10"   # dc 0, (0,1)+, escape run 1 level 3, eob
    chroma = "00" + "111" + "10"                                      # dc 0, (0,1)-, eob
    mb = "1" + "0" + luma * 4 + chroma * 2                            # type intra, dct_type 0
    slice_i = ("00101" + "1 1 0000000" + "1 10101010" + "1 01010101" + "0"
               + "0000 0001 111" + "0000 0001 000" + "1" + mb + "1" + mb + "011" + mb)
    i_params = bytes([1 | 3 << 3, 0, 0x11, 0x11, 44, 36, 0, 0, 16])
    # The same picture with intra VLC 1, the non-linear quantiser and the
    # alternate scan.
    b15_params = bytes([1 | 3 << 3, 1 | 2 | 4, 0x11, 0x11, 44, 36, 0, 0, 16])
    b15_mb = "1" + "0" + ("100" + "10" + "0110") * 4 + ("00" + "10" + "0110") * 2
    slice_b15 = "11111" + "0" + "1" + b15_mb + "1" + b15_mb
    # P frame picture, frame_pred_frame_dct 0: forward motion with a frame
    # motion type, coded block pattern, non-intra blocks.
    p_params = bytes([2 | 3 << 3, 0, 0x22, 0x11, 22, 18, 4, 0, 16])
    p_mb = "1" + "10" + "0" + "1" + "010" + "1" + "011" + "11" + "10"  # fwd+pattern, frame mt, dct, mvs, cbp 60 ...
    slice_p = "01000" + "0" + "1" + p_mb + "1" + "11 0 1" * 4 + "10" + "1" + "001" + "10" + "1" + "1"
    # B field picture with dual-prime-like motion types and a skipped run to the row end.
    b_params = bytes([3 | 1 << 3, 0, 0x33, 0x33, 22, 9, 7, 0, 16])
    slice_b = "00011" + "0" + "1" + "10" + "01" + "1" + "1" + "1" + "1" + "1" + "0000 0001 000" * 2 + "1"
    # MPEG-1 D picture and an MPEG-1 B picture with escapes in both forms.
    d_params = bytes([4 | 3 << 3 | 1 << 5 | 1 << 7, 0, 0x21, 0x21, 22, 18, 0, 0, 16])
    d_mb = "1" + "100" * 4 + "00" * 2 + "1"
    slice_d = "00100" + "0" + "1" + d_mb + "1" + d_mb
    m1_params = bytes([3 | 3 << 3 | 1 << 5 | 1 << 7, 0, 0x12, 0x12, 22, 18, 2, 0, 16])
    m1_block = "000001" + "000010" + "00000000 00101000" + "000001" + "000000" + "10000000 11110000" + "10"
    slice_m1 = "00100" + "0" + "1" + "0011" + "1" + "1" + "111" + m1_block * 3 + "1" + "1" + "010" + "1"
    closed = PREFIX
    return {
        "hand_i_b14_escape_stuffing": i_params + bits_to_bytes(slice_i) + closed,
        "hand_i_b15_nonlinear_altscan": b15_params + bits_to_bytes(slice_b15) + closed,
        "hand_p_frame_motion_cbp": p_params + bits_to_bytes(slice_p) + closed,
        "hand_b_field_escape_to_row_end": b_params + bits_to_bytes(slice_b) + closed,
        "hand_m1_d_picture": d_params + bits_to_bytes(slice_d) + closed,
        "hand_m1_b_escapes": m1_params + bits_to_bytes(slice_m1) + closed,
        "hand_empty_chunk": i_params + closed,
        "hand_unclosed_chunk": i_params + bits_to_bytes(slice_i)[:9],
    }


def handmade_streams():
    seq = bytes.fromhex("000001b3 0b0090 13 ffffe0 18")            # 176x144, no matrices
    ext = bytes.fromhex("000001b5 144a 0001 0000")                   # MPEG-2 4:2:0
    gop = bytes.fromhex("000001b8 00080000")
    pic_i = bytes.fromhex("00000100 000fffff f8")
    pce = bytes.fromhex("000001b5 8fff f3 41 80")
    return {
        "hand_zeros": bytes(64),
        "hand_zero_stuffed_start_codes": b"\x00" * 7 + seq[2:] + b"\x00\x00" + ext + b"\x00" * 5 + SEQUENCE_END,
        "hand_value_b4_and_be": seq + PREFIX + b"\xb4\x11\x22" + PREFIX + b"\xbe\x33" + ext + SEQUENCE_END,
        "hand_end_marker_last": seq + ext + gop + PREFIX + b"\xbe",
        "hand_headers_only": seq + ext + gop + pic_i + pce + PREFIX + b"\xb2user" + SEQUENCE_END,
        "hand_slice_before_picture": seq + ext + PREFIX + b"\x01\x2a\x80\x00" + pic_i + pce + SEQUENCE_END,
        "hand_size_change": seq + ext + gop + pic_i + pce + PREFIX + b"\x01\x28"
                            + bytes.fromhex("000001b3 1600 f0 13 ffffe0 18") + ext + SEQUENCE_END,
        "hand_quant_matrix_extension": seq + ext + PREFIX + b"\xb5\x38" + bytes(range(1, 129)) + SEQUENCE_END,
        "hand_field_pair": seq + ext + gop + pic_i + bytes.fromhex("000001b5 8fff f1 41 80") + PREFIX
                           + b"\x01\x2a\x80" + pic_i + bytes.fromhex("000001b5 8fff f2 41 80") + PREFIX
                           + b"\x01\x2a\x80" + SEQUENCE_END,
    }


def write(folder, name, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    for old in list(STREAM_SEEDS.glob("*")) + list(SLICE_SEEDS.glob("*")):
        old.unlink()
    for fixture in FIXTURES:
        stream = (DATA / fixture).read_bytes()
        stem = os.path.splitext(fixture)[0]
        # Large runs, then runs of at most 16 bytes.
        write(STREAM_SEEDS, stem, cut_down(stream) + b"\x00\x0f")
        write(STREAM_SEEDS, stem + "_small_runs", cut_down(stream, pictures=3, per_picture=250) + b"\x5a\x04")
        for n, (key, seed) in enumerate(slice_seeds(stream)):
            write(SLICE_SEEDS, "%s_type%d_structure%d_%d" % (stem, key[0], key[1], n), seed)
    for name, data in handmade_streams().items():
        write(STREAM_SEEDS, name, data + b"\x00\x0c")
    for name, data in handmade_slices().items():
        write(SLICE_SEEDS, name, data)


if __name__ == "__main__":
    main()
