#pragma once

#include <QtGlobal>

#include <cstddef>

namespace data::dicom::wadouri {

// 16-bit samples with fewer bits stored (High Bit = Bits Stored - 1): the bits above them
// cleared, or set from the sign bit, as GDCM does for such samples. Written without branches
// so the compiler vectorises it.
inline void clearUnusedBits(char* target, unsigned long long length, int bitsStored, bool isSigned)
{
    auto* values = reinterpret_cast<quint16*>(target);
    const size_t count = size_t(length / 2);
    if (isSigned) {
        const int shift = 16 - bitsStored;
        for (size_t i = 0; i < count; ++i)
            values[i] = quint16(qint16(quint16(values[i] << shift)) >> shift);
    } else {
        const quint16 mask = quint16((1u << bitsStored) - 1u);
        for (size_t i = 0; i < count; ++i)
            values[i] = quint16(values[i] & mask);
    }
}

} // namespace data::dicom::wadouri
