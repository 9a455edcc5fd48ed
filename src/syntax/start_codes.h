// Start-code values, picture coding types, picture structures and extension
// identifiers of ISO/IEC 13818-2 and 11172-2, each defined once.
#ifndef QUORVEX_SYNTAX_START_CODES_H
#define QUORVEX_SYNTAX_START_CODES_H

#include <cstdint>

namespace quorvex {

// The value byte after the prefix 00 00 01.
enum StartCode : uint8_t {
    kPictureStartCode = 0x00,
    kFirstSliceStartCode = 0x01,
    kLastSliceStartCode = 0xAF,
    kUserDataStartCode = 0xB2,
    kSequenceHeaderCode = 0xB3,
    kExtensionStartCode = 0xB5,
    kSequenceEndCode = 0xB7,
    kGroupStartCode = 0xB8,
};

constexpr bool is_slice_code(uint8_t code) { return code >= kFirstSliceStartCode && code <= kLastSliceStartCode; }

// picture_coding_type.
enum CodingType : int32_t { kCodingI = 1, kCodingP = 2, kCodingB = 3, kCodingD = 4 };

// picture_structure.
enum PictureStructure : int32_t { kStructureTopField = 1, kStructureBottomField = 2, kStructureFrame = 3 };

// extension_start_code_identifier.
enum ExtensionId : uint8_t {
    kSequenceExtensionId = 1,
    kQuantMatrixExtensionId = 3,
    kPictureCodingExtensionId = 8,
};

// chroma_format of the sequence extension.
enum ChromaFormat : int32_t { kChroma420 = 1, kChroma422 = 2, kChroma444 = 3 };

}  // namespace quorvex

#endif  // QUORVEX_SYNTAX_START_CODES_H
