#include "data/dicom/codecs/jpegls_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <utility>
#include <vector>

namespace data::dicom::codecs::jpegls_decoder {

namespace {

struct Short {}; // the data ends before a bit the decoder needs
struct Corrupt {}; // what no encoder writes

quint16 be16(QByteArrayView f, qsizetype i)
{
    return quint16((uchar(f[i]) << 8) | uchar(f[i + 1]));
}

// A marker: 0xFF and a byte with its high bit set; in the data, a 0xFF byte is followed by a byte of
// seven bits.
bool markerAt(QByteArrayView f, qsizetype pos)
{
    return pos + 1 < f.size() && uchar(f[pos]) == 0xFF && (uchar(f[pos + 1]) & 0x80) != 0;
}

class BitReader {
public:
    BitReader(QByteArrayView f, qsizetype pos) : f_(f), pos_(pos) {}

    qsizetype position() const { return pos_; }

    // Whether more than a byte's padding of the data is left unread: bits fetched, and bytes before
    // the marker that ends the data.
    bool moreThanPaddingLeft() const
    {
        int count = bits_;
        for (qsizetype at = pos_; count < 16 && at < f_.size() && !markerAt(f_, at); ++at)
            count += 8;
        return count >= 16;
    }

    bool bit()
    {
        need(1);
        --bits_;
        return (acc_ >> bits_) & 1;
    }

    int value(int count)
    {
        if (count == 0)
            return 0;
        need(count);
        bits_ -= count;
        return int((acc_ >> bits_) & ((quint64(1) << count) - 1));
    }

    // Zero bits up to the next one bit, which is read too.
    int zerosBeforeOne()
    {
        int count = 0;
        while (true) {
            if (bits_ == 0)
                need(1);
            const quint64 window = acc_ & ((quint64(1) << bits_) - 1);
            if (window == 0) {
                count += bits_;
                bits_ = 0;
                if (count > 65536)
                    throw Corrupt{};
                continue;
            }
            const int top = 63 - std::countl_zero(window); // the highest one bit
            count += bits_ - 1 - top;
            bits_ = top;
            return count;
        }
    }

private:
    void need(int count)
    {
        if (bits_ < count)
            fill();
        if (bits_ < count)
            throw Short{};
    }

    void fill()
    {
        const auto* data = reinterpret_cast<const uchar*>(f_.data());
        const qsizetype size = f_.size();
        while (bits_ <= 48 && pos_ < size) {
            const uchar byte = data[pos_];
            if (byte == 0xFF) {
                if (pos_ + 1 == size || (data[pos_ + 1] & 0x80) != 0)
                    return; // a marker ends the data
                acc_ = (acc_ << 8) | byte;
                bits_ += 8;
                afterFF_ = true;
            } else if (afterFF_) {
                acc_ = (acc_ << 7) | byte; // the byte after 0xFF has seven bits
                bits_ += 7;
                afterFF_ = false;
            } else {
                acc_ = (acc_ << 8) | byte;
                bits_ += 8;
            }
            ++pos_;
        }
    }

    QByteArrayView f_;
    qsizetype pos_;
    quint64 acc_ = 0;
    int bits_ = 0;
    bool afterFF_ = false;
};

constexpr std::array<int, 32> kJ = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2,  2,  3,  3,  3,  3,
                                    4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct Presets {
    int maxval = 0;
    int t1 = 0;
    int t2 = 0;
    int t3 = 0;
    int reset = 0;

    bool operator==(const Presets&) const = default;
};

// How a scan's coding parameters are taken. T.87: those given, defaults computed from MAXVAL. dcmtk's
// codec reads the same data with MAXVAL 2^P - 1 whatever a preset segment says, and computes its
// default thresholds by T.87's formula for MAXVAL of 128 and more also below 128 (as for samples of
// fewer than 8 bits, which it writes so); streams it wrote, or edited after it, decode only that way.
enum class Reading { T87, Dcmtk };

// The coding parameters in use: those given, the defaults for the rest.
Presets parametersInUse(const Presets& given, int precision, int near, Reading reading)
{
    const int maxval = given.maxval && reading == Reading::T87 ? given.maxval : (1 << precision) - 1;
    const auto clampTo = [maxval](int i, int j) { return i > maxval || i < j ? j : i; };
    int t1 = 0, t2 = 0, t3 = 0;
    if (maxval >= 128 || reading == Reading::Dcmtk) {
        const int factor = (std::min(maxval, 4095) + 128) / 256;
        t1 = clampTo(factor * (3 - 2) + 2 + 3 * near, near + 1);
        t2 = clampTo(factor * (7 - 3) + 3 + 5 * near, t1);
        t3 = clampTo(factor * (21 - 4) + 4 + 7 * near, t2);
    } else {
        const int factor = 256 / (maxval + 1);
        t1 = clampTo(std::max(2, 3 / factor + 3 * near), near + 1);
        t2 = clampTo(std::max(3, 7 / factor + 5 * near), t1);
        t3 = clampTo(std::max(4, 21 / factor + 7 * near), t2);
    }
    return {maxval, given.t1 ? given.t1 : t1, given.t2 ? given.t2 : t2, given.t3 ? given.t3 : t3,
            given.reset ? given.reset : 64};
}

// One scan, decoded as T.87 (and CharLS) decode it: its samples only serve the contexts that tell
// how many bits each next sample takes.
class Scan {
public:
    Scan(const Presets& inUse, int near, int columns, int components)
        : near_(near), columns_(columns)
    {
        maxval_ = inUse.maxval;
        t1_ = inUse.t1;
        t2_ = inUse.t2;
        t3_ = inUse.t3;
        reset_ = inUse.reset;
        range_ = (maxval_ + 2 * near) / (2 * near + 1) + 1;
        qbpp_ = 0;
        while ((1 << qbpp_) < range_)
            ++qbpp_;
        int bpp = 0;
        while ((1 << bpp) < maxval_ + 1)
            ++bpp;
        bpp = std::max(2, bpp);
        limit_ = 2 * (bpp + std::max(8, bpp));
        // Differences of two samples lie within +-MAXVAL.
        quantized_.resize(size_t(2 * maxval_ + 1));
        for (int d = -maxval_; d <= maxval_; ++d)
            quantized_[size_t(d + maxval_)] = qint8(quantize(d));
        components_ = components;
        restart();
    }

    // The state a scan starts in, and each of its restart intervals: the contexts' first values,
    // run indices 0, a line of zeros above.
    void restart()
    {
        const int a = std::max(2, (range_ + 32) / 64);
        contexts_.fill(Context{a, 0, 0, 1});
        runA_ = {a, a};
        runN_ = {1, 1};
        runNn_ = {0, 0};
        previous_.assign(size_t(components_), std::vector<int>(size_t(columns_) + 2, 0));
        current_ = previous_;
        runIndex_.assign(size_t(components_), 0);
    }

    void line(BitReader& bits, int component)
    {
        std::vector<int>& prev = previous_[size_t(component)];
        std::vector<int>& cur = current_[size_t(component)];
        runIndexNow_ = runIndex_[size_t(component)];
        prev[size_t(columns_) + 1] = prev[size_t(columns_)];
        cur[0] = prev[1];
        int x = 0;
        int rb = prev[0];
        int rd = prev[1];
        while (x < columns_) {
            const int ra = cur[size_t(x)];
            const int rc = rb;
            rb = rd;
            rd = prev[size_t(x) + 2];
            const int qs = (quantizedAt(rd - rb) * 9 + quantizedAt(rb - rc)) * 9 + quantizedAt(rc - ra);
            if (qs != 0) {
                cur[size_t(x) + 1] = regular(bits, qs, ra, rb, rc);
                ++x;
            } else {
                x += run(bits, prev, cur, x);
                rb = prev[size_t(x)];
                rd = prev[size_t(x) + 1];
            }
        }
        runIndex_[size_t(component)] = runIndexNow_;
        std::swap(prev, cur);
    }

    // A line of each component, their samples interleaved (T.87's sample interleaving): the
    // contexts, the run and its index are shared; a run lasts while every component's does.
    void sampleLine(BitReader& bits)
    {
        for (int c = 0; c < components_; ++c) {
            std::vector<int>& prev = previous_[size_t(c)];
            prev[size_t(columns_) + 1] = prev[size_t(columns_)];
            current_[size_t(c)][0] = prev[1];
        }
        runIndexNow_ = runIndex_[0];
        std::array<int, 4> qs{};
        int x = 0;
        while (x < columns_) {
            bool flat = true;
            for (int c = 0; c < components_; ++c) {
                const std::vector<int>& prev = previous_[size_t(c)];
                const int ra = current_[size_t(c)][size_t(x)];
                const int rb = prev[size_t(x) + 1];
                const int rc = prev[size_t(x)];
                const int rd = prev[size_t(x) + 2];
                qs[size_t(c)] = (quantizedAt(rd - rb) * 9 + quantizedAt(rb - rc)) * 9 + quantizedAt(rc - ra);
                flat = flat && qs[size_t(c)] == 0;
            }
            if (!flat) {
                for (int c = 0; c < components_; ++c) {
                    const std::vector<int>& prev = previous_[size_t(c)];
                    std::vector<int>& cur = current_[size_t(c)];
                    cur[size_t(x) + 1] = regular(bits, qs[size_t(c)], cur[size_t(x)], prev[size_t(x) + 1], prev[size_t(x)]);
                }
                ++x;
                continue;
            }
            const int length = runLength(bits, columns_ - x);
            for (int c = 0; c < components_; ++c) {
                std::vector<int>& cur = current_[size_t(c)];
                std::fill(cur.begin() + x + 1, cur.begin() + x + 1 + length, cur[size_t(x)]);
            }
            x += length;
            if (x == columns_)
                break;
            // The interrupting pixel: each component from the sample above it, in the first
            // interruption context.
            for (int c = 0; c < components_; ++c) {
                std::vector<int>& cur = current_[size_t(c)];
                const int ra = cur[size_t(x)];
                const int rb = previous_[size_t(c)][size_t(x) + 1];
                const int error = interruption(bits, 0);
                cur[size_t(x) + 1] = reconstructed(rb, error * (rb - ra < 0 ? -1 : 1));
            }
            runIndexNow_ = std::max(0, runIndexNow_ - 1);
            ++x;
        }
        runIndex_[0] = runIndexNow_;
        for (int c = 0; c < components_; ++c)
            std::swap(previous_[size_t(c)], current_[size_t(c)]);
    }

    // The samples of the component's line decoded last.
    const int* lastLine(int component) const { return previous_[size_t(component)].data() + 1; }

private:
    int quantizedAt(int d) const { return quantized_[size_t(d + maxval_)]; }

    int quantize(int d) const
    {
        if (d <= -t3_)
            return -4;
        if (d <= -t2_)
            return -3;
        if (d <= -t1_)
            return -2;
        if (d < -near_)
            return -1;
        if (d <= near_)
            return 0;
        if (d < t1_)
            return 1;
        if (d < t2_)
            return 2;
        if (d < t3_)
            return 3;
        return 4;
    }

    int decodeValue(BitReader& bits, int k, int limit)
    {
        const int high = bits.zerosBeforeOne();
        if (high >= limit - (qbpp_ + 1))
            return bits.value(qbpp_) + 1;
        if (k == 0)
            return high;
        if (high > (1 << 16) || k > 16)
            throw Corrupt{};
        return (high << k) + bits.value(k);
    }

    int reconstructed(int predicted, int error) const
    {
        int value = predicted + error * (2 * near_ + 1);
        if (value < -near_)
            value += range_ * (2 * near_ + 1);
        else if (value > maxval_ + near_)
            value -= range_ * (2 * near_ + 1);
        return std::clamp(value, 0, maxval_);
    }

    int regular(BitReader& bits, int qs, int ra, int rb, int rc)
    {
        const int sign = qs < 0 ? -1 : 1;
        Context& x = contexts_[size_t(std::abs(qs))];
        int predicted = rc >= std::max(ra, rb) ? std::min(ra, rb) : rc <= std::min(ra, rb) ? std::max(ra, rb) : ra + rb - rc;
        predicted = std::clamp(predicted + sign * x.c, 0, maxval_);
        int k = 0;
        while ((qint64(x.n) << k) < x.a && k < 24)
            ++k;
        const int mapped = decodeValue(bits, k, limit_);
        // An encoder maps errors reduced modulo RANGE: below 2^qbpp.
        if (mapped > (1 << qbpp_))
            throw Corrupt{};
        int error = (mapped >> 1) ^ -(mapped & 1);
        if (k == 0 && near_ == 0 && 2 * x.b + x.n - 1 < 0)
            error = ~error;
        x.a += std::abs(error);
        x.b += error * (2 * near_ + 1);
        if (x.n == reset_) {
            x.a >>= 1;
            x.b >>= 1;
            x.n >>= 1;
        }
        ++x.n;
        if (x.b + x.n <= 0) {
            x.b += x.n;
            if (x.b <= -x.n)
                x.b = -x.n + 1;
            if (x.c > -128)
                --x.c;
        } else if (x.b > 0) {
            x.b -= x.n;
            if (x.b > 0)
                x.b = 0;
            if (x.c < 127)
                ++x.c;
        }
        return reconstructed(predicted, sign * error);
    }

    // A run's length, at most count samples.
    int runLength(BitReader& bits, int count)
    {
        int length = 0;
        while (bits.bit()) {
            const int step = std::min(1 << kJ[size_t(runIndexNow_)], count - length);
            length += step;
            if (step == (1 << kJ[size_t(runIndexNow_)]))
                runIndexNow_ = std::min(31, runIndexNow_ + 1);
            if (length == count)
                break;
        }
        if (length != count)
            length += bits.value(kJ[size_t(runIndexNow_)]);
        if (length > count)
            throw Corrupt{};
        return length;
    }

    // Run mode from column x: the run, and the sample that interrupts it unless the line ends.
    int run(BitReader& bits, const std::vector<int>& prev, std::vector<int>& cur, int x)
    {
        const int ra = cur[size_t(x)];
        const int length = runLength(bits, columns_ - x);
        std::fill(cur.begin() + x + 1, cur.begin() + x + 1 + length, ra);
        const int end = x + length;
        if (end == columns_)
            return length;
        const int rb = prev[size_t(end) + 1];
        const int type = std::abs(ra - rb) <= near_ ? 1 : 0;
        const int error = interruption(bits, type);
        cur[size_t(end) + 1] = type ? reconstructed(ra, error) : reconstructed(rb, error * (rb - ra < 0 ? -1 : 1));
        runIndexNow_ = std::max(0, runIndexNow_ - 1);
        return length + 1;
    }

    int interruption(BitReader& bits, int type)
    {
        const size_t t = size_t(type);
        const qint64 temp = runA_[t] + (runN_[t] >> 1) * type;
        int k = 0;
        for (qint64 n = runN_[t]; n < temp && k < 24; n <<= 1)
            ++k;
        const int mapped = decodeValue(bits, k, limit_ - kJ[size_t(runIndexNow_)] - 1);
        if (mapped > (1 << qbpp_))
            throw Corrupt{};
        const int value = mapped + type;
        const bool map = value & 1;
        const int magnitude = (value + int(map)) / 2;
        const int error = ((k != 0 || 2 * runNn_[t] >= runN_[t]) == map) ? -magnitude : magnitude;
        if (error < 0)
            ++runNn_[t];
        runA_[t] += (mapped + 1 - type) >> 1;
        if (runN_[t] == reset_) {
            runA_[t] >>= 1;
            runN_[t] >>= 1;
            runNn_[t] >>= 1;
        }
        ++runN_[t];
        return error;
    }

    int near_;
    int columns_;
    int components_ = 1;
    int maxval_ = 0;
    int t1_ = 0;
    int t2_ = 0;
    int t3_ = 0;
    int reset_ = 64;
    int range_ = 0;
    int qbpp_ = 0;
    int limit_ = 0;
    // The regular mode's context variables A, B, C and N, together for the cache. A sums up to
    // RESET errors, each up to 2^16: more than 32 bits.
    struct Context {
        qint64 a;
        int b;
        int c;
        int n;
    };
    std::array<Context, 365> contexts_{};
    std::array<qint64, 2> runA_{};
    std::array<int, 2> runN_{};
    std::array<int, 2> runNn_{};
    std::vector<qint8> quantized_; // quantize() of every difference, from -MAXVAL
    std::vector<std::vector<int>> previous_;
    std::vector<std::vector<int>> current_;
    std::vector<int> runIndex_; // of each component, kept between its lines
    int runIndexNow_ = 0;
};

// The next marker from pos, past the rest of a scan's data.
qsizetype nextMarker(QByteArrayView f, qsizetype pos)
{
    while (pos + 1 < f.size() && !markerAt(f, pos))
        ++pos;
    return pos;
}

// Where the decoded samples go: rows of pixels, each pixel's components together, as far as size
// reaches.
struct Output {
    char* target = nullptr;
    int bytesPerSample = 1;
    qsizetype size = 0;
};

// One component's line of samples into its place in row y of the output.
void writeLine(const Output& out, const int* samples, int y, int columns, int components, int component)
{
    const int bytes = out.bytesPerSample;
    const qsizetype step = qsizetype(components) * bytes;
    const qsizetype start = qsizetype(y) * columns * step + qsizetype(component) * bytes;
    if (start >= out.size)
        return;
    const int whole = int(std::min<qsizetype>(columns, (out.size - start + step - bytes) / step));
    char* at = out.target + start;
    if (bytes == 1) {
        for (int x = 0; x < whole; ++x, at += step)
            *at = char(samples[x]);
    } else {
        for (int x = 0; x < whole; ++x, at += step) {
            at[0] = char(samples[x] & 0xFF);
            at[1] = char(samples[x] >> 8);
        }
    }
}

struct Verdict {
    enum Kind { Whole, Cut, Corrupt, Unread } kind = Corrupt;
    QString why;
    bool dataLeft = false; // a scan's data goes on past its last sample
    bool dcmtkReadsOtherwise = false; // some scan's parameters differ in dcmtk's reading

    Verdict butDcmtkReadsOtherwise(bool otherwise) &&
    {
        dcmtkReadsOtherwise = otherwise;
        return std::move(*this);
    }
};

// Whether preset coding parameters (LSE of type 1) are T.87's defaults for samples of precision
// bits: every value left zero or given as its default.
bool defaultPresets(const Presets& given, int precision)
{
    const int maxval = (1 << std::clamp(precision, 2, 16)) - 1;
    if (given.maxval != 0 && given.maxval != maxval)
        return false;
    if (given.t1 == 0 && given.t2 == 0 && given.t3 == 0)
        return given.reset == 0 || given.reset == 64;
    const Presets with = parametersInUse(Presets{}, std::clamp(precision, 2, 16), 0, Reading::T87);
    return (given.t1 == 0 || given.t1 == with.t1) && (given.t2 == 0 || given.t2 == with.t2)
           && (given.t3 == 0 || given.t3 == with.t3) && (given.reset == 0 || given.reset == 64);
}

// Whether preset coding parameters are within T.87's bounds for the scan's NEAR.
bool validPresets(const Presets& p, int precision, int near)
{
    const int maxval = p.maxval;
    return maxval >= 1 && maxval < (1 << precision) && near <= std::min(255, maxval / 2) && p.t1 >= near + 1
           && p.t1 <= maxval && p.t2 >= p.t1 && p.t2 <= maxval && p.t3 >= p.t2 && p.t3 <= maxval && p.reset >= 3
           && p.reset <= std::max(255, maxval);
}

// A stream of a form only CharLS reads, from pos on: CharLS decides it when its coding parameters,
// those given so far and those in the rest of the stream, are the defaults; with parameters of its
// own (on which CharLS 2.4 fails its assertions) it is refused.
Verdict onlyCharlsReads(QByteArrayView f, qsizetype pos, Presets presets, int precision)
{
    std::vector<Presets> given{presets};
    while (pos + 3 < f.size()) {
        pos = nextMarker(f, pos);
        if (pos + 3 >= f.size())
            break;
        const uchar marker = uchar(f[pos + 1]);
        if (marker == 0xFF) { // a fill byte
            ++pos;
            continue;
        }
        if (marker >= 0xD0 && marker <= 0xD9) { // no segment follows
            pos += 2;
            continue;
        }
        const qsizetype length = be16(f, pos + 2);
        const bool whole = pos + 2 + length <= f.size();
        if (marker == 0xF8 && length >= 13 && whole && uchar(f[pos + 4]) == 1) {
            const QByteArrayView s = f.sliced(pos + 5, 10);
            given.push_back({be16(s, 0), be16(s, 2), be16(s, 4), be16(s, 6), be16(s, 8)});
        } else if (marker == 0xF7 && length >= 3 && whole && precision == 0) {
            precision = uchar(f[pos + 4]);
        }
        pos += 2 + std::max<qsizetype>(length, 2);
    }
    for (const Presets& p : given)
        if (!defaultPresets(p, precision))
            return Verdict{Verdict::Corrupt, QStringLiteral("coding parameters of its own in a form read only by CharLS")};
    return Verdict{Verdict::Unread, {}};
}

// T.87's colour transforms are CharLS's own: an application segment APP8 "mrfx" with a transform
// other than none.
bool colourTransform(QByteArrayView segment)
{
    return segment.size() >= 5 && segment.first(4) == QByteArrayView("mrfx") && segment[4] != 0;
}

Verdict read(QByteArrayView f, const Output* out, Reading reading)
{
    const auto corrupt = [](const QString& why) { return Verdict{Verdict::Corrupt, why}; };
    const auto cut = [](const QString& why) { return Verdict{Verdict::Cut, why}; };
    if (f.size() < 4 || be16(f, 0) != 0xFFD8)
        return corrupt(QStringLiteral("no start of image"));
    int precision = 0;
    int rows = 0;
    int columns = 0;
    std::vector<int> ids;
    std::vector<bool> scanned;
    Presets presets;
    quint32 restartInterval = 0; // lines
    bool dataLeft = false;
    bool dcmtkReadsOtherwise = false;
    qsizetype pos = 2;
    try {
        while (true) {
            pos = nextMarker(f, pos);
            if (pos + 1 >= f.size())
                return cut(QStringLiteral("the stream ends without its end-of-image marker"));
            qsizetype code = pos + 1;
            while (code + 1 < f.size() && uchar(f[code]) == 0xFF)
                ++code;
            const uchar marker = uchar(f[code]);
            pos = code + 1;
            if (marker == 0xD9)
                break;
            if (pos + 2 > f.size() || be16(f, pos) < 2 || pos + be16(f, pos) > f.size())
                return cut(QStringLiteral("a marker segment runs past the stream"));
            const qsizetype length = be16(f, pos);
            const QByteArrayView segment = f.sliced(pos + 2, length - 2);
            const qsizetype segmentStart = code - 1;
            pos += length;
            const auto unread = [&] { return onlyCharlsReads(f, segmentStart, presets, precision); };
            if (marker == 0xF7) {
                if (segment.size() < 6 || !ids.empty())
                    return corrupt(QStringLiteral("a second or short frame header"));
                precision = uchar(segment[0]);
                rows = be16(segment, 1);
                columns = be16(segment, 3);
                for (int i = 0; i < uchar(segment[5]) && 6 + 3 * i < segment.size(); ++i)
                    ids.push_back(uchar(segment[6 + 3 * i]));
                scanned.assign(ids.size(), false);
                if (precision < 2 || precision > 16 || ids.empty())
                    return corrupt(QStringLiteral("a sample precision of %1 bits").arg(precision));
                if (rows == 0 || columns == 0)
                    return unread(); // the size in a later segment
            } else if (marker == 0xF8) {
                // Mapping tables (types 2 and 3) are not applied: the samples are shown as the
                // indices they hold, as dcmtk shows them.
                if (!segment.isEmpty() && (uchar(segment[0]) == 2 || uchar(segment[0]) == 3))
                    continue;
                if (segment.size() < 11 || uchar(segment[0]) != 1)
                    return unread(); // sizes of their own
                presets = {be16(segment, 1), be16(segment, 3), be16(segment, 5), be16(segment, 7), be16(segment, 9)};
            } else if (marker == 0xDD) {
                // Two, three or four bytes (T.87 allows the longer ones).
                if (segment.size() < 2 || segment.size() > 4)
                    return corrupt(QStringLiteral("a restart interval of %1 bytes").arg(segment.size()));
                restartInterval = 0;
                for (const char byte : segment)
                    restartInterval = (restartInterval << 8) | uchar(byte);
            } else if (marker == 0xE8) {
                if (colourTransform(segment))
                    return unread();
            } else if (marker == 0xDA) {
                if (ids.empty() || segment.isEmpty())
                    return corrupt(QStringLiteral("a scan before the frame header"));
                const int count = uchar(segment[0]);
                if (count < 1 || count > 4 || segment.size() < 1 + 2 * count + 3)
                    return corrupt(QStringLiteral("a scan of %1 components").arg(count));
                // A component by its id; an id the frame does not name (which T.87 does not allow but
                // dcmtk reads) takes the next component no scan has given yet. The mapping table a
                // component names is not applied (see above), nor is the point transform: dcmtk
                // shows the samples as they are decoded.
                std::vector<int> components;
                for (int i = 0; i < count; ++i) {
                    const auto id = std::find(ids.begin(), ids.end(), uchar(segment[1 + 2 * i]));
                    int component = int(id - ids.begin());
                    if (id == ids.end()) {
                        component = 0;
                        while (component < int(ids.size())
                               && (scanned[size_t(component)]
                                   || std::find(components.begin(), components.end(), component) != components.end()))
                            ++component;
                        if (component == int(ids.size()))
                            return corrupt(QStringLiteral("a scan of a component the frame does not have"));
                    }
                    components.push_back(component);
                }
                const int near = uchar(segment[1 + 2 * count]);
                const int interleave = uchar(segment[2 + 2 * count]);
                if (interleave > 2 || (count > 1 && interleave == 0))
                    return corrupt(QStringLiteral("interleave mode %1 for %2 components").arg(interleave).arg(count));
                const Presets inUse = parametersInUse(presets, precision, near, reading);
                dcmtkReadsOtherwise =
                    dcmtkReadsOtherwise || inUse != parametersInUse(presets, precision, near, Reading::Dcmtk);
                if (!validPresets(inUse, precision, near))
                    return corrupt(QStringLiteral("coding parameters outside their bounds"))
                        .butDcmtkReadsOtherwise(dcmtkReadsOtherwise);
                if (out && inUse.maxval >= (1 << (8 * out->bytesPerSample)))
                    return corrupt(QStringLiteral("samples wider than the image's"))
                        .butDcmtkReadsOtherwise(dcmtkReadsOtherwise);
                Scan scan(inUse, near, columns, count);
                BitReader bits(f, pos);
                const int all = int(ids.size());
                for (int y = 0; y < rows; ++y) {
                    if (restartInterval != 0 && y != 0 && quint32(y) % restartInterval == 0) {
                        // The interval's data ends, padded to a byte, at its restart marker
                        // (RST0 to RST7 in turn); the next interval is coded afresh.
                        dataLeft = dataLeft || bits.moreThanPaddingLeft();
                        qsizetype at = nextMarker(f, bits.position());
                        while (at + 2 < f.size() && uchar(f[at + 1]) == 0xFF)
                            ++at; // fill bytes
                        const int expected = 0xD0 + int((quint32(y) / restartInterval - 1) % 8);
                        if (!markerAt(f, at))
                            return cut(QStringLiteral("the data ends in line %1 of %2").arg(y + 1).arg(rows))
                                .butDcmtkReadsOtherwise(dcmtkReadsOtherwise);
                        if (uchar(f[at + 1]) != expected)
                            return (uchar(f[at + 1]) == 0xD9 ? cut(QStringLiteral("the data ends in line %1 of %2")
                                                                       .arg(y + 1).arg(rows))
                                                             : corrupt(QStringLiteral("restart marker %1 where %2 belongs")
                                                                           .arg(uchar(f[at + 1]), 2, 16)
                                                                           .arg(expected, 2, 16)))
                                .butDcmtkReadsOtherwise(dcmtkReadsOtherwise);
                        bits = BitReader(f, at + 2);
                        scan.restart();
                    }
                    try {
                        if (interleave == 2 && count > 1)
                            scan.sampleLine(bits);
                        else
                            for (int c = 0; c < count; ++c)
                                scan.line(bits, c);
                    } catch (const Short&) {
                        return cut(QStringLiteral("the data ends in line %1 of %2").arg(y + 1).arg(rows))
                            .butDcmtkReadsOtherwise(dcmtkReadsOtherwise);
                    }
                    if (out)
                        for (int c = 0; c < count; ++c)
                            writeLine(*out, scan.lastLine(c), y, columns, all, components[size_t(c)]);
                }
                for (const int c : components)
                    scanned[size_t(c)] = true;
                dataLeft = dataLeft || bits.moreThanPaddingLeft();
                pos = bits.position();
            }
        }
    } catch (const Corrupt&) {
        return corrupt(QStringLiteral("the data does not decode")).butDcmtkReadsOtherwise(dcmtkReadsOtherwise);
    }
    if (ids.empty())
        return corrupt(QStringLiteral("no frame header"));
    for (size_t c = 0; c < ids.size(); ++c)
        if (!scanned[c])
            return cut(QStringLiteral("no scan gives component %1").arg(ids[c]));
    Verdict whole{Verdict::Whole, {}};
    whole.dataLeft = dataLeft;
    whole.dcmtkReadsOtherwise = dcmtkReadsOtherwise;
    return whole;
}

// T.87's reading; where it does not decode the stream to its last bit and dcmtk's reading differs
// for the stream's parameters, dcmtk's when that does. Streams written by T.87's rules decode the
// first way only: a reading with the wrong parameters soon breaks the rules, or leaves data over.
// A stream neither decodes whole is cut when dcmtk's reading runs out of data where T.87's fails.
Verdict readEitherWay(QByteArrayView f, const Output* out)
{
    const Verdict t87 = read(f, out, Reading::T87);
    if ((t87.kind == Verdict::Whole && !t87.dataLeft) || !t87.dcmtkReadsOtherwise)
        return t87;
    const Verdict dcmtk = read(f, out, Reading::Dcmtk);
    if ((dcmtk.kind == Verdict::Whole && !dcmtk.dataLeft) || (dcmtk.kind == Verdict::Cut && t87.kind == Verdict::Corrupt))
        return dcmtk;
    if (out)
        read(f, out, Reading::T87); // its samples back in the target
    return t87;
}

} // namespace

std::optional<QString> cutShort(QByteArrayView stream)
{
    const Verdict verdict = readEitherWay(stream, nullptr);
    if (verdict.kind == Verdict::Cut)
        return verdict.why;
    return std::nullopt;
}

std::optional<FrameHeader> frameHeader(QByteArrayView f)
{
    if (f.size() < 4 || be16(f, 0) != 0xFFD8)
        return std::nullopt;
    qsizetype at = 2;
    while (at + 4 <= f.size()) {
        if (uchar(f[at]) != 0xFF)
            return std::nullopt;
        const uchar marker = uchar(f[at + 1]);
        if (marker == 0xFF) { // a fill byte
            ++at;
            continue;
        }
        const qsizetype length = be16(f, at + 2);
        if (marker == 0xF7) {
            if (length < 8 || at + 2 + length > f.size())
                return std::nullopt;
            return FrameHeader{uchar(f[at + 4]), be16(f, at + 5), be16(f, at + 7), uchar(f[at + 9])};
        }
        if (marker == 0xDA || marker == 0xD9 || length < 2)
            return std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

Decode decodeInto(QByteArrayView stream, char* target, qsizetype targetBytes, int bytesPerSample)
{
    if (bytesPerSample != 1 && bytesPerSample != 2)
        return Decode::Corrupt;
    const Output out{target, bytesPerSample, targetBytes};
    switch (readEitherWay(stream, &out).kind) {
    case Verdict::Whole:
        return Decode::Whole;
    case Verdict::Cut:
        return Decode::Cut;
    case Verdict::Unread:
        return Decode::Unread;
    default:
        return Decode::Corrupt;
    }
}

} // namespace data::dicom::codecs::jpegls_decoder
