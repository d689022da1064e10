#pragma once

#include <QtGlobal>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace data::dicom::wadouri {

// Where a sample's value lies in its word: Bits Stored bits ending at High Bit. The bits
// around them may hold anything (overlays, garbage) and are not part of the value.
struct StoredBits {
    int bitsAllocated = 0;
    int bitsStored = 0;
    int highBit = 0;
    bool isSigned = false;

    // A High Bit that does not leave room for Bits Stored below it, or lies beyond the word, is
    // taken as Bits Stored - 1, the only place it may be in a well-formed file.
    int shift() const { return highBit + 1 - bitsStored >= 0 && highBit < bitsAllocated ? highBit + 1 - bitsStored : 0; }
    // Whether some words may hold bits that are no part of their value.
    bool hasUnusedBits() const
    {
        return (bitsAllocated == 8 || bitsAllocated == 16 || bitsAllocated == 32) && bitsStored >= 1
            && bitsStored < bitsAllocated;
    }
};

namespace unused_bits_detail {

// The value of each word: shifted down to bit 0, the bits above cleared or set from the sign
// bit. Written without branches, and a block at a time, so the compiler vectorises it.
template <typename Word>
void keepStoredBits(const char* source, char* target, size_t count, int shift, int bitsStored, bool isSigned)
{
    using Signed = std::make_signed_t<Word>;
    constexpr int kWordBits = int(sizeof(Word) * 8);
    // Up to the top, then down again: arithmetic for signed values, logical for unsigned.
    const int up = kWordBits - bitsStored - shift;
    const int down = kWordBits - bitsStored;
    constexpr size_t kBlock = 32;
    Word words[kBlock];
    for (size_t i = 0; i < count; i += kBlock) {
        const size_t n = count - i < kBlock ? count - i : kBlock;
        std::memcpy(words, source + i * sizeof(Word), n * sizeof(Word));
        if (isSigned) {
            for (size_t k = 0; k < kBlock; ++k)
                words[k] = Word(Signed(Word(words[k] << up)) >> down);
        } else {
            for (size_t k = 0; k < kBlock; ++k)
                words[k] = Word(Word(words[k] << up) >> down);
        }
        std::memcpy(target + i * sizeof(Word), words, n * sizeof(Word));
    }
}

template <typename Word>
bool anyUnusedBitDiffers(const char* data, size_t count, int shift, int bitsStored, bool isSigned)
{
    using Signed = std::make_signed_t<Word>;
    constexpr int kWordBits = int(sizeof(Word) * 8);
    const int up = kWordBits - bitsStored - shift;
    const int down = kWordBits - bitsStored;
    constexpr size_t kBlock = 32;
    Word words[kBlock] = {};
    for (size_t i = 0; i < count; i += kBlock) {
        const size_t n = count - i < kBlock ? count - i : kBlock;
        std::memcpy(words, data + i * sizeof(Word), n * sizeof(Word));
        Word differ = 0;
        for (size_t k = 0; k < kBlock; ++k) {
            const Word value = isSigned ? Word(Signed(Word(words[k] << up)) >> down) : Word(Word(words[k] << up) >> down);
            differ |= Word(value ^ words[k]);
        }
        if (differ)
            return true;
    }
    return false;
}

} // namespace unused_bits_detail

// Replaces every sample word of `data` (little endian, `length` bytes) by its value as `bits`
// describes it. Words without unused bits are left as they are.
// With a source, the words are read from it and written to `data` in the same pass (a copy that
// leaves the unused bits behind): `length` bytes of each, not overlapping unless the same.
inline void keepStoredBits(char* data, unsigned long long length, const StoredBits& bits, const char* source = nullptr)
{
    if (!source)
        source = data;
    if (!bits.hasUnusedBits()) {
        if (source != data)
            std::memcpy(data, source, size_t(length));
        return;
    }
    const size_t count = size_t(length / unsigned(bits.bitsAllocated / 8));
    switch (bits.bitsAllocated) {
    case 8: unused_bits_detail::keepStoredBits<quint8>(source, data, count, bits.shift(), bits.bitsStored, bits.isSigned); break;
    case 16: unused_bits_detail::keepStoredBits<quint16>(source, data, count, bits.shift(), bits.bitsStored, bits.isSigned); break;
    default: unused_bits_detail::keepStoredBits<quint32>(source, data, count, bits.shift(), bits.bitsStored, bits.isSigned); break;
    }
    // Bytes after the last whole word.
    const size_t whole = count * size_t(bits.bitsAllocated / 8);
    if (source != data && whole < length)
        std::memcpy(data + whole, source + whole, size_t(length) - whole);
}

// Whether keepStoredBits would change any word of `data`: a read, for buffers that are mostly
// already in that form and shared.
inline bool storedBitsWouldChange(const char* data, unsigned long long length, const StoredBits& bits)
{
    if (!bits.hasUnusedBits())
        return false;
    const size_t count = size_t(length / unsigned(bits.bitsAllocated / 8));
    switch (bits.bitsAllocated) {
    case 8: return unused_bits_detail::anyUnusedBitDiffers<quint8>(data, count, bits.shift(), bits.bitsStored, bits.isSigned);
    case 16: return unused_bits_detail::anyUnusedBitDiffers<quint16>(data, count, bits.shift(), bits.bitsStored, bits.isSigned);
    default: return unused_bits_detail::anyUnusedBitDiffers<quint32>(data, count, bits.shift(), bits.bitsStored, bits.isSigned);
    }
}

// 16-bit samples with fewer bits stored (High Bit = Bits Stored - 1): the bits above them
// cleared, or set from the sign bit, as GDCM does for such samples.
inline void clearUnusedBits(char* target, unsigned long long length, int bitsStored, bool isSigned,
                            const char* source = nullptr)
{
    keepStoredBits(target, length, StoredBits{16, bitsStored, bitsStored - 1, isSigned}, source);
}

} // namespace data::dicom::wadouri
