#include "data/dicom/codecs/jpeg_decoder.h"

#include "data/dicom/encapsulated_frames.h"
#include "data/dicom/codecs/jpegls_decoder.h"

#include <QByteArray>
#include <QByteArrayView>

#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio> // jpeglib.h uses FILE and size_t without including their headers
#include <optional>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace data::dicom::codecs::jpeg_decoder {

namespace {

quint16 be16(QByteArrayView f, qsizetype i)
{
    return quint16((uchar(f[i]) << 8) | uchar(f[i + 1]));
}

bool isRestart(uchar marker)
{
    return marker >= 0xD0 && marker <= 0xD7;
}

// Where the next marker starts from pos (its first 0xFF), past entropy-coded data, stuffed bytes
// and restart markers when skipRestarts; the stream's size when none follows.
qsizetype nextMarker(QByteArrayView f, qsizetype pos, bool skipRestarts)
{
    while (pos + 1 < f.size()) {
        if (uchar(f[pos]) != 0xFF) {
            ++pos;
            continue;
        }
        qsizetype code = pos + 1;
        while (code < f.size() && uchar(f[code]) == 0xFF)
            ++code;
        if (code >= f.size())
            return f.size();
        const uchar m = uchar(f[code]);
        if (m == 0x00 || (skipRestarts && isRestart(m))) {
            pos = code + 1;
            continue;
        }
        return code - 1;
    }
    return f.size();
}

// A Huffman table as T.81 Annex C builds its codes, with a lookup of the codes up to 8 bits.
struct HuffmanTable {
    std::array<int, 17> maxCode{};
    std::array<int, 17> minCode{};
    std::array<int, 17> valuePointer{};
    std::vector<uchar> values;
    std::array<quint16, 256> lookup{}; // (length << 8) | value; 0 for longer codes
};

std::optional<HuffmanTable> buildTable(QByteArrayView counts, QByteArrayView values)
{
    HuffmanTable t;
    t.values.assign(values.begin(), values.end());
    int code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        const int n = uchar(counts[length - 1]);
        t.valuePointer[size_t(length)] = k;
        t.minCode[size_t(length)] = code;
        code += n;
        k += n;
        t.maxCode[size_t(length)] = n ? code - 1 : -1;
        if (code > (1 << length))
            return std::nullopt;
        if (length <= 8)
            for (int c = t.minCode[size_t(length)]; c < code; ++c)
                for (int fill = 0; fill < (1 << (8 - length)); ++fill)
                    t.lookup[size_t((c << (8 - length)) | fill)] =
                        quint16((length << 8) | t.values[size_t(t.valuePointer[size_t(length)] + c - t.minCode[size_t(length)])]);
        code <<= 1;
    }
    return t;
}

// The entropy-coded data's byte at pos (a stuffed 0xFF 0x00 gives 0xFF, fill bytes before it are
// skipped), pos moved past it; -1 at the marker that ends the data, or at the stream's end.
int nextDataByte(const uchar* data, qsizetype size, qsizetype& pos)
{
    if (pos >= size)
        return -1;
    const uchar byte = data[pos];
    if (byte != 0xFF) {
        ++pos;
        return byte;
    }
    qsizetype code = pos + 1;
    while (code < size && data[code] == 0xFF)
        ++code;
    if (code >= size || data[code] != 0x00)
        return -1;
    pos = code + 1;
    return 0xFF;
}

// Entropy-coded bits up to the next marker, as libjpeg's bit reader takes them.
class BitReader {
public:
    BitReader(QByteArrayView f, qsizetype pos) : f_(f), pos_(pos) {}

    qsizetype position() const { return pos_; }

    // Drops what is left of the bits read (at a restart marker or the end of a scan).
    void reset()
    {
        bits_ = 0;
        atMarker_ = false;
    }

    // The next symbol of the table; -1 when the bits end first, -2 for a code the table lacks.
    int decode(const HuffmanTable& t)
    {
        if (bits_ < 16)
            fill();
        if (bits_ >= 8) {
            if (const quint16 hit = t.lookup[size_t((acc_ >> (bits_ - 8)) & 0xFF)]) {
                bits_ -= hit >> 8;
                return hit & 0xFF;
            }
        }
        for (int length = 1; length <= 16; ++length) {
            if (bits_ < length)
                return -1;
            const int code = int((acc_ >> (bits_ - length)) & ((1u << length) - 1));
            if (code <= t.maxCode[size_t(length)]) {
                bits_ -= length;
                return t.values[size_t(t.valuePointer[size_t(length)] + code - t.minCode[size_t(length)])];
            }
        }
        return -2;
    }

    // The next count bits; false when the bits end first.
    bool take(int count, int& value)
    {
        if (bits_ < count)
            fill();
        if (bits_ < count)
            return false;
        bits_ -= count;
        value = int((acc_ >> bits_) & ((quint64(1) << count) - 1));
        return true;
    }

    // Skips count bits; false when the bits end first.
    bool skip(int count)
    {
        if (bits_ < count)
            fill();
        if (bits_ < count)
            return false;
        bits_ -= count;
        return true;
    }

private:
    void fill()
    {
        while (bits_ <= 56 && !atMarker_) {
            const int byte = nextDataByte(reinterpret_cast<const uchar*>(f_.data()), f_.size(), pos_);
            if (byte < 0) {
                atMarker_ = true;
                break;
            }
            acc_ = (acc_ << 8) | uint(byte);
            bits_ += 8;
        }
    }

    QByteArrayView f_;
    qsizetype pos_;
    quint64 acc_ = 0;
    int bits_ = 0;
    bool atMarker_ = false;
};

struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
};

// A stream's frame header, and why its scans cannot give the whole frame.
struct Walk {
    uchar sof = 0; // the frame header's marker; 0 when the walk could not follow the stream
    int precision = 0;
    qsizetype precisionAt = -1;
    std::optional<QString> missing;
};

int ceilDiv(int a, int b)
{
    return (a + b - 1) / b;
}

// Where the samples of a lossless stream of one component and one scan go, as libjpeg's lossless
// decoder (GDCM's) makes them: each the prediction plus its difference, modulo 2^16, shifted up by
// the point transform; rows of little-endian samples of bytesPerSample.
struct LosslessOutput {
    char* target = nullptr;
    qsizetype size = 0;
    int bytesPerSample = 1;
    int predictor = 0;      // the scan's selection value
    int pointTransform = 0;
    int precision = 0;
    bool written = false;   // set when every sample was written
};

// The differences of a lossless scan's samples, looked up kLookahead bits at a time: most codes
// with their extra bits give the difference at once, the others their category or a longer code.
constexpr int kLookahead = 11;

struct DifferenceTable {
    enum Kind : quint8 { Done, Category, Longer, Bad };
    struct Entry {
        qint32 value = 0;  // Done: the difference; Category: the category
        quint8 length = 0; // the bits the entry takes
        quint8 kind = Longer;
    };
    std::array<Entry, 1 << kLookahead> entries{};
    const HuffmanTable* codes = nullptr;
};

int differenceOf(int category, int extra)
{
    return extra < (1 << (category - 1)) ? extra - ((1 << category) - 1) : extra;
}

void buildDifferenceTable(const HuffmanTable& t, DifferenceTable& d)
{
    d.codes = &t;
    d.entries.fill(DifferenceTable::Entry{});
    for (int length = 1; length <= kLookahead; ++length) {
        for (int code = t.minCode[size_t(length)]; code <= t.maxCode[size_t(length)]; ++code) {
            const int category = t.values[size_t(t.valuePointer[size_t(length)] + code - t.minCode[size_t(length)])];
            const int free = kLookahead - length;
            for (int fill = 0; fill < (1 << free); ++fill) {
                DifferenceTable::Entry& e = d.entries[size_t((code << free) | fill)];
                e.length = quint8(length);
                if (category > 16) {
                    e.kind = DifferenceTable::Bad;
                } else if (category == 0 || category == 16) {
                    e.kind = DifferenceTable::Done;
                    e.value = category == 0 ? 0 : 32768;
                } else if (category <= free) {
                    e.kind = DifferenceTable::Done;
                    e.length = quint8(length + category);
                    e.value = differenceOf(category, fill >> (free - category));
                } else {
                    e.kind = DifferenceTable::Category;
                    e.value = category;
                }
            }
        }
    }
}

// Entropy-coded bits as BitReader takes them; past the marker that ends the data, zero bits, counted,
// so that the decoding loop need not ask whether bits are left: a scan that took any of them is cut.
class PaddedBits {
public:
    PaddedBits(QByteArrayView f, qsizetype pos)
        : data_(reinterpret_cast<const uchar*>(f.data())), size_(f.size()), pos_(pos)
    {
    }

    qsizetype position() const { return pos_; }
    bool tookPadding() const { return bits_ < padding_; }
    bool failed() const { return failed_; }

    // The next difference; 0 and failed() for a code the table lacks.
    int difference(const DifferenceTable& t)
    {
        if (bits_ < 32)
            fill();
        const DifferenceTable::Entry e = t.entries[size_t((acc_ >> (bits_ - kLookahead)) & ((1u << kLookahead) - 1))];
        if (e.kind == DifferenceTable::Done) [[likely]] {
            bits_ -= e.length;
            return e.value;
        }
        int category = e.value;
        if (e.kind == DifferenceTable::Category) {
            bits_ -= e.length;
        } else {
            category = longerCode(*t.codes, e.kind == DifferenceTable::Bad);
            if (category < 0 || category > 16) {
                failed_ = true;
                return 0;
            }
            if (category == 0 || category == 16)
                return category == 0 ? 0 : 32768;
        }
        bits_ -= category;
        return differenceOf(category, int((acc_ >> bits_) & ((1u << category) - 1)));
    }

private:
    // At least 32 bits in the accumulator (a code of up to 16 bits and its up to 16 extra bits).
    void fill()
    {
        while (bits_ <= 56) {
            if (atMarker_) {
                acc_ <<= 8;
                bits_ += 8;
                padding_ += 8;
                continue;
            }
            const int byte = nextDataByte(data_, size_, pos_);
            if (byte < 0) {
                atMarker_ = true;
                continue;
            }
            acc_ = (acc_ << 8) | uint(byte);
            bits_ += 8;
        }
    }

    // A code longer than the lookahead, as T.81's DECODE finds it; -1 when the table has none.
    int longerCode(const HuffmanTable& t, bool bad)
    {
        if (bad)
            return -1;
        for (int length = kLookahead + 1; length <= 16; ++length) {
            const int code = int((acc_ >> (bits_ - length)) & ((1u << length) - 1));
            if (code <= t.maxCode[size_t(length)]) {
                bits_ -= length;
                return t.values[size_t(t.valuePointer[size_t(length)] + code - t.minCode[size_t(length)])];
            }
        }
        return -1;
    }

    const uchar* data_;
    qsizetype size_;
    qsizetype pos_;
    quint64 acc_ = 0;
    int bits_ = 0;
    int padding_ = 0;
    bool atMarker_ = false;
    bool failed_ = false;
};

template <int Predictor>
int predictedBy(int ra, int rb, int rc)
{
    if constexpr (Predictor == 1)
        return ra;
    else if constexpr (Predictor == 2)
        return rb;
    else if constexpr (Predictor == 3)
        return rc;
    else if constexpr (Predictor == 4)
        return ra + rb - rc;
    else if constexpr (Predictor == 5)
        return ra + ((rb - rc) >> 1);
    else if constexpr (Predictor == 6)
        return rb + ((ra - rc) >> 1);
    else
        return (ra + rb) >> 1;
}

// One row of samples after the first: the first sample predicted from the one above it, the others
// by the scan's predictor.
template <int Predictor>
void decodeRow(PaddedBits& bits, const DifferenceTable& table, const quint16* above, quint16* row, int width)
{
    int left = (above[0] + bits.difference(table)) & 0xFFFF;
    row[0] = quint16(left);
    for (int x = 1; x < width; ++x) {
        left = (predictedBy<Predictor>(left, above[x], above[x - 1]) + bits.difference(table)) & 0xFFFF;
        row[x] = quint16(left);
    }
}

using RowDecoder = void (*)(PaddedBits&, const DifferenceTable&, const quint16*, quint16*, int);

void writeRow(const quint16* row, int width, const LosslessOutput& out, int y)
{
    char* at = out.target + qsizetype(y) * width * out.bytesPerSample;
    if (out.bytesPerSample == 1) {
        for (int x = 0; x < width; ++x)
            at[x] = char((row[x] << out.pointTransform) & 0xFF);
    } else {
        for (int x = 0; x < width; ++x) {
            const int sample = row[x] << out.pointTransform;
            at[2 * x] = char(sample & 0xFF);
            at[2 * x + 1] = char((sample >> 8) & 0xFF);
        }
    }
}

// A scan of one component without restart intervals, decoded into out: what readLosslessScan's
// general loop gives, a row at a time.
std::optional<QString> decodeOneComponentScan(QByteArrayView f, qsizetype& pos, int width, int height,
                                              const HuffmanTable& codes, LosslessOutput& out)
{
    thread_local DifferenceTable table;
    buildDifferenceTable(codes, table);
    thread_local std::vector<quint16> rows;
    rows.assign(size_t(width) * 2, 0);
    quint16* above = rows.data();
    quint16* row = rows.data() + width;
    static constexpr std::array<RowDecoder, 8> decoders = {nullptr,           &decodeRow<1>, &decodeRow<2>, &decodeRow<3>,
                                                           &decodeRow<4>, &decodeRow<5>, &decodeRow<6>, &decodeRow<7>};
    const RowDecoder decodeNext = decoders[size_t(out.predictor)];
    PaddedBits bits(f, pos);
    const auto failure = [&](int y) -> std::optional<QString> {
        if (bits.tookPadding())
            return QStringLiteral("the data ends in row %1 of %2").arg(y + 1).arg(height);
        return QStringLiteral("bad Huffman code in row %1 of %2").arg(y + 1).arg(height);
    };
    for (int y = 0; y < height; ++y) {
        if (y == 0) {
            // The first row: its first sample from half the range, the others from the left.
            int left = ((1 << (out.precision - out.pointTransform - 1)) + bits.difference(table)) & 0xFFFF;
            row[0] = quint16(left);
            for (int x = 1; x < width; ++x) {
                left = (left + bits.difference(table)) & 0xFFFF;
                row[x] = quint16(left);
            }
        } else {
            decodeNext(bits, table, above, row, width);
        }
        if (bits.failed() || bits.tookPadding())
            return failure(y);
        writeRow(row, width, out, y);
        std::swap(row, above);
    }
    out.written = true;
    pos = nextMarker(f, bits.position(), false);
    return std::nullopt;
}

// A lossless scan's entropy-coded data from pos, one difference per sample: whether every sample
// of the scan is there, and its samples into out where it takes them. Leaves pos at the marker
// after the scan.
std::optional<QString> readLosslessScan(QByteArrayView f, qsizetype& pos, const std::vector<Component>& components,
                                        const std::vector<std::pair<int, int>>& scan, int width, int height,
                                        int restartInterval, const std::array<std::optional<HuffmanTable>, 4>& tables,
                                        LosslessOutput* out)
{
    if (out && (components.size() != 1 || restartInterval != 0 || out->predictor < 1 || out->predictor > 7
                || out->precision > 16 || out->precision - out->pointTransform < 1
                || out->size != qsizetype(width) * height * out->bytesPerSample))
        out = nullptr;
    if (out) {
        const std::optional<HuffmanTable>& codes = tables[size_t(scan.front().second)];
        if (!codes)
            return std::nullopt; // libjpeg stops with an error: GDCM decides
        return decodeOneComponentScan(f, pos, width, height, *codes, *out);
    }
    int hMax = 1;
    int vMax = 1;
    for (const Component& c : components) {
        hMax = std::max(hMax, c.h);
        vMax = std::max(vMax, c.v);
    }
    // Each unit of an MCU: the table its differences are coded with.
    std::vector<const HuffmanTable*> units;
    qint64 mcus = 0;
    for (const auto& [index, table] : scan) {
        if (!tables[size_t(table)])
            return std::nullopt; // libjpeg stops with an error: GDCM decides
        const Component& c = components[size_t(index)];
        for (int i = 0; i < (scan.size() == 1 ? 1 : c.h * c.v); ++i)
            units.push_back(&*tables[size_t(table)]);
    }
    if (scan.size() == 1) {
        const Component& c = components[size_t(scan.front().first)];
        mcus = qint64(ceilDiv(width * c.h, hMax)) * ceilDiv(height * c.v, vMax);
    } else {
        mcus = qint64(ceilDiv(width, hMax)) * ceilDiv(height, vMax);
    }
    BitReader bits(f, pos);
    int nextRestart = 0;
    for (qint64 mcu = 0; mcu < mcus; ++mcu) {
        if (restartInterval > 0 && mcu > 0 && mcu % restartInterval == 0) {
            bits.reset();
            qsizetype code = nextMarker(f, bits.position(), false) + 1;
            while (code < f.size() && uchar(f[code]) == 0xFF)
                ++code;
            if (code >= f.size() || uchar(f[code]) != 0xD0 + nextRestart)
                return QStringLiteral("restart marker %1 missing after %2 of %3 sample groups")
                    .arg(nextRestart).arg(mcu).arg(mcus);
            nextRestart = (nextRestart + 1) % 8;
            bits = BitReader(f, code + 1);
        }
        for (const HuffmanTable* table : units) {
            const int category = bits.decode(*table);
            if (category == -1)
                return QStringLiteral("the data ends after %1 of %2 sample groups").arg(mcu).arg(mcus);
            if (category < 0 || category > 16)
                return QStringLiteral("bad Huffman code after %1 of %2 sample groups").arg(mcu).arg(mcus);
            int extra = 0;
            if (category != 0 && category != 16 && !bits.take(category, extra))
                return QStringLiteral("the data ends after %1 of %2 sample groups").arg(mcu).arg(mcus);
        }
    }
    pos = nextMarker(f, bits.position(), false);
    return std::nullopt;
}

// The stream's markers from SOI to EOI: its frame header, the components each scan gives (lossy
// progressive scans: the coefficients and bits), and for lossless streams every scan's samples.
Walk walkStream(QByteArrayView f, LosslessOutput* out = nullptr)
{
    Walk walk;
    if (f.size() < 4 || uchar(f[0]) != 0xFF || uchar(f[1]) != 0xD8)
        return walk;
    std::vector<Component> components;
    std::array<std::optional<HuffmanTable>, 4> dcTables;
    std::vector<bool> scanned;
    std::vector<std::array<int, 64>> lowestBit; // progressive: the bit each coefficient is known to, -1 none
    int width = 0;
    int height = 0;
    int restartInterval = 0;
    qsizetype pos = 2;
    const auto missing = [&walk](const QString& why) {
        walk.missing = why;
        return walk;
    };
    while (true) {
        pos = nextMarker(f, pos, true);
        if (pos + 1 >= f.size())
            return missing(QStringLiteral("the stream ends without its end-of-image marker"));
        qsizetype code = pos + 1;
        while (uchar(f[code]) == 0xFF)
            ++code;
        const uchar m = uchar(f[code]);
        pos = code + 1;
        if (m == 0xD9)
            break;
        if (m == 0xD8 || m == 0x01)
            continue;
        if (pos + 2 > f.size() || be16(f, pos) < 2 || pos + be16(f, pos) > f.size())
            return missing(QStringLiteral("a marker segment runs past the stream"));
        const qsizetype length = be16(f, pos);
        const QByteArrayView segment = f.sliced(pos + 2, length - 2);
        const bool isSof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (isSof) {
            if (walk.sof || segment.size() < 6 || segment.size() < 6 + 3 * uchar(segment[5]))
                return Walk{};
            walk.sof = m;
            walk.precision = uchar(segment[0]);
            walk.precisionAt = pos + 2;
            height = be16(segment, 1);
            width = be16(segment, 3);
            for (int i = 0; i < uchar(segment[5]); ++i)
                components.push_back({uchar(segment[6 + 3 * i]), std::max(1, uchar(segment[7 + 3 * i]) >> 4),
                                      std::max(1, uchar(segment[7 + 3 * i]) & 15)});
            scanned.assign(components.size(), false);
            std::array<int, 64> none;
            none.fill(-1);
            lowestBit.assign(components.size(), none);
            if (height == 0 || width == 0 || components.empty())
                return Walk{}; // lines given by a DNL marker: GDCM decides
        } else if (m == 0xC4) {
            qsizetype at = 0;
            while (at + 17 <= segment.size()) {
                const int tableClass = uchar(segment[at]) >> 4;
                const int id = uchar(segment[at]) & 15;
                int count = 0;
                for (int i = 1; i <= 16; ++i)
                    count += uchar(segment[at + i]);
                if (at + 17 + count > segment.size() || id > 3)
                    return Walk{};
                if (tableClass == 0) {
                    dcTables[size_t(id)] = buildTable(segment.sliced(at + 1, 16), segment.sliced(at + 17, count));
                    if (!dcTables[size_t(id)])
                        return Walk{};
                }
                at += 17 + count;
            }
        } else if (m == 0xDD) {
            if (segment.size() < 2)
                return Walk{};
            restartInterval = be16(segment, 0);
        } else if (m == 0xDA) {
            if (!walk.sof || segment.isEmpty() || segment.size() < 1 + 2 * uchar(segment[0]) + 3)
                return Walk{};
            const int count = uchar(segment[0]);
            std::vector<std::pair<int, int>> scan; // component index, DC table
            for (int i = 0; i < count; ++i) {
                const int id = uchar(segment[1 + 2 * i]);
                qsizetype index = 0;
                while (index < qsizetype(components.size()) && components[size_t(index)].id != id)
                    ++index;
                if (index == qsizetype(components.size()))
                    return Walk{};
                const int table = uchar(segment[2 + 2 * i]) >> 4;
                if (table > 3)
                    return Walk{}; // libjpeg stops with an error: GDCM decides
                scan.emplace_back(int(index), table);
                scanned[size_t(index)] = true;
            }
            const int ss = uchar(segment[1 + 2 * count]);
            const int se = uchar(segment[2 + 2 * count]);
            const int al = uchar(segment[3 + 2 * count]) & 15;
            if (walk.sof == 0xC2 || walk.sof == 0xC6 || walk.sof == 0xCA || walk.sof == 0xCE) {
                for (const auto& [index, table] : scan)
                    for (int k = ss; k <= std::min(se, 63); ++k)
                        lowestBit[size_t(index)][size_t(k)] = al;
            }
            pos += length;
            if (walk.sof == 0xC3) {
                if (scan.empty() || scan.size() > 4)
                    return Walk{};
                if (out) {
                    out->predictor = ss;
                    out->pointTransform = al;
                    out->precision = walk.precision;
                }
                const std::optional<QString> cut =
                    readLosslessScan(f, pos, components, scan, width, height, restartInterval, dcTables, out);
                if (cut)
                    return missing(*cut);
            }
            continue;
        }
        pos += length;
    }
    if (!walk.sof)
        return Walk{};
    for (size_t c = 0; c < components.size(); ++c) {
        if (!scanned[c])
            return missing(QStringLiteral("no scan gives component %1").arg(components[c].id));
        if (walk.sof == 0xC2)
            for (int k = 0; k < 64; ++k)
                if (lowestBit[c][size_t(k)] != 0)
                    return missing(QStringLiteral("the scans leave coefficient %1 of component %2 unfinished")
                                       .arg(k).arg(components[c].id));
    }
    return walk;
}

// What libjpeg says while it reads one stream. The warnings counted are those of image data that
// is missing or cannot be read; others (bytes between segments, odd scan parameters) leave the
// image whole.
struct Judge {
    jpeg_error_mgr pub; // first, so libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump;
    bool broken = false;
    char reason[JMSG_LENGTH_MAX] = {};
};

Judge& judgeOf(j_common_ptr cinfo)
{
    return *reinterpret_cast<Judge*>(cinfo->err);
}

void errorExit(j_common_ptr cinfo)
{
    std::longjmp(judgeOf(cinfo).jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return; // trace messages
    Judge& judge = judgeOf(cinfo);
    ++judge.pub.num_warnings;
    switch (judge.pub.msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_JPEG_EOF:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
        if (!judge.broken)
            judge.pub.format_message(cinfo, judge.reason);
        judge.broken = true;
        break;
    default:
        break;
    }
}

void outputMessage(j_common_ptr) {}

enum class Read { Whole, Broken, Undecided };

// One stream, header to end of image, decoded at an eighth of its size: every block's data is
// still read, but only its mean becomes a pixel. A function of its own, with no local state, for
// the jump back from libjpeg's errors.
Read readOneStream(j_decompress_ptr cinfo, Judge& judge, const unsigned* dimensions)
{
    if (setjmp(judge.jump))
        return Read::Undecided; // an error GDCM meets too
    jpeg_read_header(cinfo, TRUE);
    // A multi-scan stream keeps all its coefficients: only at the frame size the data set gives.
    if (cinfo->image_width != dimensions[0] || cinfo->image_height != dimensions[1])
        return Read::Undecided;
    cinfo->scale_num = 1;
    cinfo->scale_denom = 8;
    cinfo->do_fancy_upsampling = FALSE;
    jpeg_start_decompress(cinfo);
    JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 cinfo->output_width * JDIMENSION(cinfo->output_components), 1);
    while (cinfo->output_scanline < cinfo->output_height && !judge.broken)
        jpeg_read_scanlines(cinfo, row, 1);
    if (judge.broken)
        return Read::Broken;
    jpeg_finish_decompress(cinfo); // reads on to the end of image
    return judge.broken ? Read::Broken : Read::Whole;
}

} // namespace

LosslessDecode decodeLosslessInto(QByteArrayView stream, char* target, qsizetype targetBytes, int bytesPerSample,
                                  QString* why)
{
    LosslessOutput out;
    out.target = target;
    out.size = targetBytes;
    out.bytesPerSample = bytesPerSample;
    if (target && bytesPerSample != 1 && bytesPerSample != 2)
        return LosslessDecode::Unread;
    const Walk walk = walkStream(stream, target ? &out : nullptr);
    if (walk.missing) {
        if (why)
            *why = *walk.missing;
        return LosslessDecode::Cut;
    }
    if (walk.sof != 0xC3)
        return LosslessDecode::Unread;
    return out.written ? LosslessDecode::Written : LosslessDecode::Whole;
}

QMap<int, QString> brokenStreams(const gdcm::Image& image, bool losslessReadWhileDecoded)
{
    QMap<int, QString> broken;
    const gdcm::TransferSyntax syntax = image.GetTransferSyntax();
    const bool jpegLs = syntax == gdcm::TransferSyntax::JPEGLSLossless || syntax == gdcm::TransferSyntax::JPEGLSNearLossless;
    if (!data::dicom::isJpegProcess(syntax) && !jpegLs)
        return broken;
    const gdcm::SequenceOfFragments* fragments = image.GetDataElement().GetSequenceOfFragments();
    const unsigned frames = image.GetNumberOfDimensions() == 3 ? image.GetDimensions()[2] : 1u;
    if (!fragments || fragments->GetNumberOfFragments() != frames)
        return broken;
    if (jpegLs) {
        // Streams of one component are read as they are decoded (jpeg_frames).
        if (image.GetPixelFormat().GetSamplesPerPixel() == 1)
            return broken;
        for (unsigned frame = 0; frame < frames; ++frame) {
            const gdcm::ByteValue* bytes = fragments->GetFragment(frame).GetByteValue();
            if (!bytes || !bytes->GetPointer())
                continue;
            if (const std::optional<QString> cut =
                    jpegls_decoder::cutShort(QByteArrayView(bytes->GetPointer(), qsizetype(bytes->GetLength()))))
                broken.insert(int(frame) + 1, QStringLiteral("JPEG-LS frame %1 is cut short (%2)").arg(frame + 1).arg(*cut));
        }
        return broken;
    }

    if (losslessReadWhileDecoded)
        return broken;

    Judge judge;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&judge.pub);
    judge.pub.error_exit = errorExit;
    judge.pub.emit_message = emitMessage;
    judge.pub.output_message = outputMessage;
    jpeg_create_decompress(&cinfo);

    for (unsigned frame = 0; frame < frames; ++frame) {
        const gdcm::ByteValue* bytes = fragments->GetFragment(frame).GetByteValue();
        if (!bytes || !bytes->GetPointer())
            continue;
        const QByteArrayView stream(bytes->GetPointer(), qsizetype(bytes->GetLength()));
        const Walk walk = walkStream(stream);
        const auto name = [frame](const QString& why) {
            return QStringLiteral("JPEG frame %1 is cut short or corrupt (%2)").arg(frame + 1).arg(why);
        };
        if (walk.missing) {
            broken.insert(int(frame) + 1, name(*walk.missing));
            continue;
        }
        if (walk.sof != 0xC0 && walk.sof != 0xC1 && walk.sof != 0xC2)
            continue; // lossless streams were read through above
        // libjpeg-turbo reads 8-bit samples only; Huffman decoding is the same for 12 bits.
        QByteArray eightBit;
        QByteArrayView read = stream;
        if (walk.precision != 8) {
            eightBit = stream.toByteArray();
            eightBit[walk.precisionAt] = 8;
            read = eightBit;
        }
        judge.broken = false;
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(read.data()), static_cast<unsigned long>(read.size()));
        if (readOneStream(&cinfo, judge, image.GetDimensions()) == Read::Broken)
            broken.insert(int(frame) + 1, name(QString::fromLatin1(judge.reason)));
        jpeg_abort_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return broken;
}

} // namespace data::dicom::codecs::jpeg_decoder
