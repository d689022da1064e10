/*
 * Turns decoded colour samples into 8-bit RGB in two independent ways. YCbCr samples are rewritten
 * in place through lookup tables built once and shared by later calls. Palette images take two
 * steps: the three colour tables are read from the data set into a Palette, with segmented data
 * expanded on the way, and the stored values are then mapped through that Palette without touching
 * the data set again. Only the reading step holds the data set mutex, so mapping can run outside
 * it.
 */
#include "render/cache/colour_pixels.h"

#include "render/cache/lookup_tables.h"

#include "data/dicom/tag_read.h"

#include <QMutexLocker>

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace render::cache::colour_pixels {

namespace {

// An absent element and one without a value both give an empty vector, so callers test only the
// size. An odd last byte is dropped. It takes no lock: readPalette already holds the mutex when it
// calls here.
std::vector<quint16> wordsOf(const gdcm::DataSet& dataSet, quint16 group, quint16 element)
{
    std::vector<quint16> words;
    const gdcm::Tag tag(group, element);
    if (!dataSet.FindDataElement(tag))
        return words;
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    if (!value || !value->GetPointer())
        return words;
    words.resize(value->GetLength() / 2);
    if (!words.empty())
        std::memcpy(words.data(), value->GetPointer(), words.size() * 2);
    return words;
}

QByteArray bytesOf(const gdcm::DataSet& dataSet, quint16 group, quint16 element)
{
    return lookup_tables::elementBytes(dataSet, group, element);
}

// libjpeg's YCbCr to RGB (jdcolor.c), which dcmtk's and Pillow's JPEG decoders run: factors in
// fixed point with 16 fraction bits, each product rounded by adding one half before the shift.
struct YccTables {
    std::array<int, 256> crToR{};
    std::array<int, 256> cbToB{};
    std::array<qint32, 256> crToG{}; // scaled, the shift still to come
    std::array<qint32, 256> cbToG{}; // scaled, with the half for rounding the green sum
};

const YccTables& yccTables()
{
    // Initialisation of a function-local static is thread-safe, so decoding threads may make the
    // first call together.
    static const YccTables tables = [] {
        constexpr int scaleBits = 16;
        constexpr qint32 oneHalf = qint32(1) << (scaleBits - 1);
        // Adding 0.5 and truncating rounds to nearest only for positive factors, hence the minus
        // signs of the green factors stand outside the call.
        const auto fix = [](double x) { return qint32(x * (1 << scaleBits) + 0.5); };
        YccTables t;
        for (int i = 0; i < 256; ++i) {
            const qint32 x = i - 128;
            t.crToR[size_t(i)] = int((fix(1.40200) * x + oneHalf) >> scaleBits);
            t.cbToB[size_t(i)] = int((fix(1.77200) * x + oneHalf) >> scaleBits);
            t.crToG[size_t(i)] = -fix(0.71414) * x;
            t.cbToG[size_t(i)] = -fix(0.34414) * x + oneHalf;
        }
        return t;
    }();
    return tables;
}

quint8 clampInt(int v)
{
    return quint8(std::clamp(v, 0, 255));
}

} // namespace

// Works on whole triples; one or two trailing bytes stay as they are. For example Y 100, Cb 128,
// Cr 228 gives red 100 + 140 = 240, green 100 - 71 = 29 and blue 100.
void ybrFullToRgb(QByteArray& samples)
{
    const YccTables& t = yccTables();
    auto* p = reinterpret_cast<quint8*>(samples.data());
    const qsizetype n = samples.size() / 3;
    for (qsizetype i = 0; i < n; ++i, p += 3) {
        // All three samples are copied first, because the writes below replace them in the same
        // bytes.
        const int y = p[0];
        const quint8 cb = p[1];
        const quint8 cr = p[2];
        p[0] = clampInt(y + t.crToR[cr]);
        p[1] = clampInt(y + int((t.cbToG[cb] + t.crToG[cr]) >> 16));
        p[2] = clampInt(y + t.cbToB[cb]);
    }
}

namespace {

// Appends the entries of up to maxSegments segments starting at word `pos`.
void expandSegments(const std::vector<quint16>& w, size_t pos, size_t maxSegments, qint64 entries,
                    std::vector<quint16>& out, int depth)
{
    // The entry count is checked only between segments, so a long last segment may overshoot it;
    // expandSegmentedTable cuts the excess.
    for (size_t segment = 0; segment < maxSegments && pos < w.size() && qint64(out.size()) < entries; ++segment) {
        const quint16 opcode = w[pos];
        if (opcode == 0 && pos + 1 < w.size()) { // discrete
            const size_t length = w[pos + 1];
            for (size_t i = 0; i < length && pos + 2 + i < w.size(); ++i)
                out.push_back(w[pos + 2 + i]);
            pos += 2 + length;
        } else if (opcode == 1 && pos + 2 < w.size() && !out.empty()) { // linear, from the last entry
            const size_t length = w[pos + 1];
            const double from = out.back();
            const double step = (double(w[pos + 2]) - from) / double(std::max<size_t>(length, 1));
            // The start value is already in the table, so counting begins at 1 and the last step
            // lands on the end value. From 10 to 20 in 4 steps gives 12, 15, 18, 20, as halves
            // round to even in the default rounding mode.
            for (size_t i = 1; i <= length; ++i)
                out.push_back(quint16(std::nearbyint(from + step * double(i))));
            pos += 3;
        } else if (opcode == 2 && pos + 3 < w.size() && depth < 4) { // indirect: segments found elsewhere
            // The offset counts words from the table's start, low half first: words 5 and 1 mean
            // 65541. The depth limit stops a segment that refers to itself.
            const size_t offset = size_t(w[pos + 2]) | (size_t(w[pos + 3]) << 16);
            expandSegments(w, offset, w[pos + 1], entries, out, depth + 1);
            pos += 4;
        } else {
            // An unknown opcode, a truncated segment, a linear one with no entry before it or too
            // deep a nesting ends this level; entries gathered so far are kept.
            return;
        }
    }
}

} // namespace

std::vector<quint16> expandSegmentedTable(const std::vector<quint16>& words, qint64 entries)
{
    std::vector<quint16> out;
    expandSegments(words, 0, size_t(-1), entries, out, 0);
    // Gives the padding below a value to repeat, so unusable segments yield a table of zeros.
    if (out.empty())
        out.push_back(0);
    const quint16 last = out.back();
    out.resize(size_t(entries), last);
    return out;
}

std::optional<Palette> readPalette(const gdcm::DataSet& dataSet)
{
    QMutexLocker locker(&data::dicom::tagRead::gdcmDataSetReadMutex());
    Palette palette;
    std::vector<quint16>* tables[3] = {&palette.red, &palette.green, &palette.blue};
    qint64 entries = 0;
    for (quint16 c = 0; c < 3; ++c) {
        const std::vector<quint16> descriptor = wordsOf(dataSet, 0x0028, quint16(0x1101 + c));
        if (descriptor.size() < 3)
            return std::nullopt;
        entries = descriptor[0] == 0 ? 65536 : descriptor[0];
        palette.firstMapped = descriptor[1];
        palette.entryBits = descriptor[2] <= 8 ? 8 : 16;
        std::vector<quint16>& table = *tables[c];
        const QByteArray data = bytesOf(dataSet, 0x0028, quint16(0x1201 + c));
        if (!data.isEmpty()) {
            // The byte count tells the two layouts apart: with 256 entries, 256 bytes are packed
            // and 512 bytes hold one entry per word.
            if (palette.entryBits == 8 && data.size() < 2 * entries) {
                // 8-bit entries packed two to a word.
                for (qint64 i = 0; i < entries && i < data.size(); ++i)
                    table.push_back(quint8(data[qsizetype(i)]));
            } else {
                // 16-bit entries, or 8-bit entries one per 16-bit word.
                const qint64 n = std::min<qint64>(entries, data.size() / 2);
                table.resize(size_t(n));
                std::memcpy(table.data(), data.constData(), size_t(n) * 2);
                if (palette.entryBits == 8)
                    for (quint16& v : table)
                        v &= 0xFF;
            }
        } else {
            const std::vector<quint16> segmented = wordsOf(dataSet, 0x0028, quint16(0x1221 + c));
            if (segmented.empty())
                return std::nullopt;
            table = expandSegmentedTable(segmented, entries);
        }
        if (table.empty())
            return std::nullopt;
        // A short table repeats its last entry up to the descriptor's count.
        while (qint64(table.size()) < entries)
            table.push_back(table.back());
    }
    return palette;
}

// `stored` must hold count times bytesPerValue bytes, since the loop does not check its length,
// and the palette's tables must not be empty. A bytesPerValue other than 1 is read as two bytes.
QByteArray applyPalette(const Palette& palette, const QByteArray& stored, qint64 count, int bytesPerValue,
                        bool signedValues)
{
    QByteArray rgb(qsizetype(count * 3), Qt::Uninitialized);
    auto* out = reinterpret_cast<quint8*>(rgb.data());
    const auto* in = reinterpret_cast<const quint8*>(stored.constData());
    // 16-bit entries keep their high byte, so 0x1234 becomes 0x12.
    const int shift = palette.entryBits == 16 ? 8 : 0;
    const qint64 last = qint64(palette.red.size()) - 1;
    // The descriptor's first mapped value is signed where the stored values are.
    const qint64 first = signedValues ? qint64(qint16(quint16(palette.firstMapped))) : qint64(palette.firstMapped);
    for (qint64 i = 0; i < count; ++i) {
        qint64 value;
        if (bytesPerValue == 1)
            value = signedValues ? qint64(qint8(in[i])) : qint64(in[i]);
        else {
            const quint16 word = quint16(in[2 * i] | (in[2 * i + 1] << 8));
            value = signedValues ? qint64(qint16(word)) : qint64(word);
        }
        // With signed values, a first mapped word of 0xFC00 means -1024, so a stored -1000 takes
        // entry 24.
        const size_t index = size_t(std::clamp<qint64>(value - first, 0, last));
        out[3 * i] = quint8(palette.red[index] >> shift);
        out[3 * i + 1] = quint8(palette.green[index] >> shift);
        out[3 * i + 2] = quint8(palette.blue[index] >> shift);
    }
    return rgb;
}

} // namespace render::cache::colour_pixels
