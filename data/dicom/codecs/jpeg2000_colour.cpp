#include "data/dicom/codecs/jpeg2000_colour.h"

namespace data::dicom::codecs::jpeg2000_colour {

std::optional<bool> usesComponentTransform(QByteArrayView stream)
{
    const auto byte = [&stream](qsizetype at) { return quint8(stream[at]); };
    // SOC followed by SIZ opens the main header.
    const qsizetype start = stream.indexOf(QByteArrayView("\xFF\x4F\xFF\x51", 4));
    if (start < 0)
        return std::nullopt;
    qsizetype at = start + 2;
    while (at + 4 <= stream.size()) {
        if (byte(at) != 0xFF)
            return std::nullopt;
        const quint8 marker = byte(at + 1);
        if (marker == 0x90 || marker == 0x93 || marker == 0xD9) // SOT, SOD, EOC: the main header ended
            return std::nullopt;
        const qsizetype length = (qsizetype(byte(at + 2)) << 8) | byte(at + 3);
        if (length < 2)
            return std::nullopt;
        // COD: Scod, progression order, two bytes of layer count, then the transform flag.
        if (marker == 0x52)
            return at + 8 < stream.size() && length >= 7 ? std::optional<bool>(byte(at + 8) != 0) : std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

} // namespace data::dicom::codecs::jpeg2000_colour
