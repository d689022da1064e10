/*
 * Walks a JPEG-LS stream from marker to marker and decodes its scans fully, to tell whether the
 * data runs out before the image is complete. The walk in read() collects the frame header and the
 * presets, then builds a Scan for each scan header, which pulls its bits through a BitReader line
 * by line. Short and Corrupt are thrown from deep inside the decoding and become a Verdict in
 * read(): Cut for missing data, Unread for streams this code does not judge. The decoded samples
 * can also be written out for a one-component image, so one pass both checks and decodes.
 */
#include "data/dicom/wadouri/jpegls_stream_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <vector>

namespace data::dicom::wadouri::jpegls_stream_check {

namespace {

struct Short {}; // the data ends before a bit the decoder needs
struct Corrupt {}; // what no encoder writes: CharLS decides

// Reads two bytes without a bounds check: the caller must know that i + 1 lies inside the view.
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

// The low bits_ bits of acc_ are those loaded but not yet read; used bits stay above them and are
// masked off, so every read takes its bits from the top of that window.
class BitReader {
public:
    BitReader(QByteArrayView f, qsizetype pos) : f_(f), pos_(pos) {}

    // The next byte to load, which can be several bytes ahead of the last bit read. It does not
    // pass the marker that ends the data, because fill() stops in front of it, so the search for
    // the next marker can start here.
    qsizetype position() const { return pos_; }

    bool bit()
    {
        need(1);
        --bits_;
        return (acc_ >> bits_) & 1;
    }

    // The count must stay small: fill() promises at least 49 bits while data lasts. The callers
    // here ask for at most 17.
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
            // With five bits left, 00101, top is 2: two zeros are counted (5 - 1 - 2), the one is
            // consumed with them, and bits_ = 2 leaves 01 for the next read.
            const quint64 window = acc_ & ((quint64(1) << bits_) - 1);
            if (window == 0) {
                count += bits_;
                bits_ = 0;
                // Bounds the count on long stretches of zero bytes, which would otherwise be read
                // through to their end.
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
        // The second test tells a buffer that merely ran low from data that is really at its end.
        if (bits_ < count)
            fill();
        if (bits_ < count)
            throw Short{};
    }

    void fill()
    {
        const auto* data = reinterpret_cast<const uchar*>(f_.data());
        const qsizetype size = f_.size();
        // Loading stops above 48 bits, so one more byte gives at most 56 and no unread bit is
        // shifted out of the 64.
        while (bits_ <= 48 && pos_ < size) {
            const uchar byte = data[pos_];
            if (byte == 0xFF) {
                // pos_ stays on the 0xFF, so later calls stop here again. A lone 0xFF as the last
                // byte also ends the data, since the byte that would tell its meaning is absent.
                if (pos_ + 1 == size || (data[pos_ + 1] & 0x80) != 0)
                    return; // a marker ends the data
                acc_ = (acc_ << 8) | byte;
                bits_ += 8;
                afterFF_ = true;
            } else if (afterFF_) {
                // The test on the 0xFF before it has shown that the high bit of this byte is zero,
                // so the OR cannot touch bits already loaded. FF 7F thus yields 15 one bits.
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

// Power of two of the run step for each run index: index 0 stands for steps of 1 sample, index 4
// for 2, index 31 for 32768.
constexpr std::array<int, 32> kJ = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2,  2,  3,  3,  3,  3,
                                    4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A zero means that the stream does not set the value and Scan computes the default. The order of
// the fields is that of the preset segment, on which the brace assignment in read() relies.
struct Presets {
    int maxval = 0;
    int t1 = 0;
    int t2 = 0;
    int t3 = 0;
    int reset = 0;
};

// One scan, decoded as T.87 (and CharLS) decode it: its samples only serve the contexts that tell
// how many bits each next sample takes.
class Scan {
public:
    Scan(const Presets& given, int precision, int near, int columns, int components)
        : near_(near), columns_(columns)
    {
        maxval_ = given.maxval ? given.maxval : (1 << precision) - 1;
        // A value out of range on either side falls back to the lower bound j, not to the nearer
        // end; this also keeps the thresholds in ascending order.
        const auto clampTo = [this](int i, int j) { return i > maxval_ || i < j ? j : i; };
        int t1 = 0, t2 = 0, t3 = 0;
        if (maxval_ >= 128) {
            // For 8 bits without loss, factor is 1 and the thresholds are 3, 7 and 21; for 12
            // bits, factor is 16 and they are 18, 67 and 276.
            const int factor = (std::min(maxval_, 4095) + 128) / 256;
            t1 = clampTo(factor * (3 - 2) + 2 + 3 * near, near + 1);
            t2 = clampTo(factor * (7 - 3) + 3 + 5 * near, t1);
            t3 = clampTo(factor * (21 - 4) + 4 + 7 * near, t2);
        } else {
            const int factor = 256 / (maxval_ + 1);
            t1 = clampTo(std::max(2, 3 / factor + 3 * near), near + 1);
            t2 = clampTo(std::max(3, 7 / factor + 5 * near), t1);
            t3 = clampTo(std::max(4, 21 / factor + 7 * near), t2);
        }
        t1_ = given.t1 ? given.t1 : t1;
        t2_ = given.t2 ? given.t2 : t2;
        t3_ = given.t3 ? given.t3 : t3;
        reset_ = given.reset ? given.reset : 64;
        // Number of distinct error values after quantizing by 2 * near + 1: 256 for MAXVAL 255
        // without loss, 52 for near = 2. qbpp_ is the bits needed for one of them, 8 and 6 here.
        range_ = (maxval_ + 2 * near) / (2 * near + 1) + 1;
        qbpp_ = 0;
        while ((1 << qbpp_) < range_)
            ++qbpp_;
        int bpp = 0;
        while ((1 << bpp) < maxval_ + 1)
            ++bpp;
        bpp = std::max(2, bpp);
        // The longest code of one sample in bits: 32 for 8-bit samples, 64 for 16-bit ones.
        limit_ = 2 * (bpp + std::max(8, bpp));
        // Differences of two samples lie within +-MAXVAL.
        quantized_.resize(size_t(2 * maxval_ + 1));
        for (int d = -maxval_; d <= maxval_; ++d)
            quantized_[size_t(d + maxval_)] = qint8(quantize(d));
        const int a = std::max(2, (range_ + 32) / 64);
        contexts_.fill(Context{a, 0, 0, 1});
        runA_ = {a, a};
        runN_ = {1, 1};
        runNn_ = {0, 0};
        // Column x is kept at index x + 1, with one extra entry on either side for the neighbours
        // beyond the edges. The zeros serve as the line above the first one.
        previous_.assign(size_t(components), std::vector<int>(size_t(columns) + 2, 0));
        current_ = previous_;
        runIndex_.assign(size_t(components), 0);
    }

    // Decodes one line of one component. Lines must come in stream order, since each one needs the
    // line above and the contexts as the preceding lines left them.
    void line(BitReader& bits, int component)
    {
        std::vector<int>& prev = previous_[size_t(component)];
        std::vector<int>& cur = current_[size_t(component)];
        runIndexNow_ = runIndex_[size_t(component)];
        // Neighbours outside the image: above right of the last column repeats the last sample
        // above, and left of the first column is the sample above it. cur[0] survives the swap and
        // becomes the above-left neighbour of the next line's first column.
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
            // Three gradients of -4 to 4 packed into one number from -364 to 364. It is zero only
            // when all three are zero, a flat neighbourhood, which starts run mode. Mirrored
            // gradients differ only in sign: (1, -2, 0) gives 63 and (-1, 2, 0) gives -63, and
            // both use context 63.
            const int qs = (quantizedAt(rd - rb) * 9 + quantizedAt(rb - rc)) * 9 + quantizedAt(rc - ra);
            if (qs != 0) {
                cur[size_t(x) + 1] = regular(bits, qs, ra, rb, rc);
                ++x;
            } else {
                x += run(bits, prev, cur, x);
                // The run moved x by several columns, so the sliding neighbours are loaded again;
                // the next pass shifts them into rc and rb.
                rb = prev[size_t(x)];
                rd = prev[size_t(x) + 1];
            }
        }
        runIndex_[size_t(component)] = runIndexNow_;
        // The finished line becomes the line above, which is also where lastLine() finds it.
        std::swap(prev, cur);
    }

    int maxval() const { return maxval_; }

    // The samples of the component's line decoded last.
    const int* lastLine(int component) const { return previous_[size_t(component)].data() + 1; }

private:
    // The index holds only while samples stay within 0 to MAXVAL, which the clamp in
    // reconstructed() ensures.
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
        // So many zeros are an escape: the value less one follows outright in qbpp_ bits. For 8
        // bits without loss in regular mode that takes 23 zeros (32 - 9). Otherwise the zeros are
        // the high part above k low bits: three zeros, k = 2 and the bits 01 give 13.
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
        // Errors are coded modulo the range, so a sum outside the sample range is wrapped back:
        // for 8 bits without loss, 250 plus an error of 10 is 260 and becomes 4.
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
        // Takes the smaller or larger neighbour at an edge and the plane ra + rb - rc elsewhere:
        // 100, 120 and rc = 90 predict 120, while rc = 110 predicts 110. The context's correction
        // c is then added.
        int predicted = rc >= std::max(ra, rb) ? std::min(ra, rb) : rc <= std::min(ra, rb) ? std::max(ra, rb) : ra + rb - rc;
        predicted = std::clamp(predicted + sign * x.c, 0, maxval_);
        int k = 0;
        // The smallest k for which n * 2^k reaches a, the sum of error sizes: a = 4 and n = 1 give
        // k = 2. The cap bounds the shift.
        while ((x.n << k) < x.a && k < 24)
            ++k;
        const int mapped = decodeValue(bits, k, limit_);
        // Unfolds the sign: 0, 1, 2, 3 become 0, -1, 1, -2.
        int error = (mapped >> 1) ^ -(mapped & 1);
        if (std::abs(error) > 65535)
            throw Corrupt{};
        // In a context whose errors lean negative, the code gives the shorter words to the
        // negative ones, so 0 and -1 change places, as do 1 and -2. This must use b and n from
        // before the update below.
        if (k == 0 && near_ == 0 && 2 * x.b + x.n - 1 < 0)
            error = ~error;
        x.a += std::abs(error);
        x.b += error * (2 * near_ + 1);
        // Halving lets old samples fade and keeps n from growing past the reset value.
        if (x.n == reset_) {
            x.a >>= 1;
            x.b >>= 1;
            x.n >>= 1;
        }
        ++x.n;
        // Brings b back between -n + 1 and 0, and moves the correction c by at most one step per
        // sample.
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

    // Run mode from column x: the run, and the sample that interrupts it unless the line ends.
    int run(BitReader& bits, const std::vector<int>& prev, std::vector<int>& cur, int x)
    {
        // Index x holds column x - 1, the left neighbour whose value the run repeats.
        const int ra = cur[size_t(x)];
        const int count = columns_ - x;
        int length = 0;
        while (bits.bit()) {
            const int step = std::min(1 << kJ[size_t(runIndexNow_)], count - length);
            length += step;
            // Only a full step raises the index; one shortened by the line's end does not.
            if (step == (1 << kJ[size_t(runIndexNow_)]))
                runIndexNow_ = std::min(31, runIndexNow_ + 1);
            if (length == count)
                break;
        }
        // A zero bit ended the loop, so the remainder of the run follows in J bits. A run that
        // filled the line has no such bit and no remainder.
        if (length != count)
            length += bits.value(kJ[size_t(runIndexNow_)]);
        if (length > count)
            throw Corrupt{};
        std::fill(cur.begin() + x + 1, cur.begin() + x + 1 + length, ra);
        const int end = x + length;
        if (end == columns_)
            return length;
        const int rb = prev[size_t(end) + 1];
        // Type 1 means that left and above agree within near, and the left sample predicts;
        // otherwise the sample above does, with the sign of the step from left to above.
        const int type = std::abs(ra - rb) <= near_ ? 1 : 0;
        const int error = interruption(bits, type);
        cur[size_t(end) + 1] = type ? reconstructed(ra, error) : reconstructed(rb, error * (rb - ra < 0 ? -1 : 1));
        // Lowered only now, because interruption() derives its code limit from the index the run
        // ended with.
        runIndexNow_ = std::max(0, runIndexNow_ - 1);
        return length + 1;
    }

    int interruption(BitReader& bits, int type)
    {
        const size_t t = size_t(type);
        const int temp = runA_[t] + (runN_[t] >> 1) * type;
        int k = 0;
        for (int n = runN_[t]; n < temp && k < 24; n <<= 1)
            ++k;
        const int mapped = decodeValue(bits, k, limit_ - kJ[size_t(runIndexNow_)] - 1);
        // For type 1 an error of zero would have continued the run, so the codes begin one higher.
        // With k above 0 and type 0, a mapped 3 gives -2 and a mapped 4 gives +2; with k = 0 and
        // few negative errors so far, the signs swap.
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
    int maxval_ = 0;
    int t1_ = 0;
    int t2_ = 0;
    int t3_ = 0;
    int reset_ = 64;
    int range_ = 0;
    int qbpp_ = 0;
    int limit_ = 0;
    // The regular mode's context variables A, B, C and N, together for the cache.
    struct Context {
        int a;
        int b;
        int c;
        int n;
    };
    // Indexed by the absolute value of qs, up to 364; entry 0 is not used, since that case goes to
    // run mode.
    std::array<Context, 365> contexts_{};
    // The run interruption's counterparts of A, N and the count of negative errors, indexed by its
    // type.
    std::array<int, 2> runA_{};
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
    // Without a further marker the result leaves no room for two bytes, which the caller tests as
    // pos + 1 >= size.
    while (pos + 1 < f.size() && !markerAt(f, pos))
        ++pos;
    return pos;
}

// Where the decoded samples of a one-component stream go, row by row.
struct Output {
    char* target = nullptr;
    int bytesPerSample = 1;
    qsizetype size = 0;
};

// Cut means that image data is missing; Unread, the default, that the stream is of a kind not
// handled here or not plausible, and another decoder has to decide.
struct Verdict {
    enum Kind { Whole, Cut, Unread } kind = Unread;
    QString why;
};

// out may be null, when only the verdict is wanted.
Verdict read(QByteArrayView f, const Output* out)
{
    const Verdict unread;
    const auto cut = [](const QString& why) { return Verdict{Verdict::Cut, why}; };
    if (f.size() < 4 || be16(f, 0) != 0xFFD8)
        return unread;
    int precision = 0;
    int rows = 0;
    int columns = 0;
    std::vector<int> ids;
    std::vector<bool> scanned;
    Presets presets;
    qsizetype pos = 2;
    try {
        while (true) {
            pos = nextMarker(f, pos);
            if (pos + 1 >= f.size())
                return cut(QStringLiteral("the stream ends without its end-of-image marker"));
            // A marker may be preceded by extra 0xFF fill bytes; the code is the first byte after
            // them.
            qsizetype code = pos + 1;
            while (code + 1 < f.size() && uchar(f[code]) == 0xFF)
                ++code;
            const uchar marker = uchar(f[code]);
            pos = code + 1;
            if (marker == 0xD9)
                break;
            // The length counts its own two bytes, so less than 2 is impossible and the segment
            // proper is length - 2 bytes.
            if (pos + 2 > f.size() || be16(f, pos) < 2 || pos + be16(f, pos) > f.size())
                return cut(QStringLiteral("a marker segment runs past the stream"));
            const qsizetype length = be16(f, pos);
            const QByteArrayView segment = f.sliced(pos + 2, length - 2);
            pos += length;
            if (marker == 0xF7) {
                if (segment.size() < 6 || !ids.empty())
                    return unread;
                precision = uchar(segment[0]);
                rows = be16(segment, 1);
                columns = be16(segment, 3);
                for (int i = 0; i < uchar(segment[5]) && 6 + 3 * i < segment.size(); ++i)
                    ids.push_back(uchar(segment[6 + 3 * i]));
                scanned.assign(ids.size(), false);
                if (precision < 2 || precision > 16 || rows == 0 || columns == 0 || ids.empty())
                    return unread;
            } else if (marker == 0xF8) {
                if (segment.size() < 11 || uchar(segment[0]) != 1)
                    return unread; // mapping tables, sizes of their own
                // Applies to the scans after it, as each Scan takes its values when it is built.
                presets = {be16(segment, 1), be16(segment, 3), be16(segment, 5), be16(segment, 7), be16(segment, 9)};
            } else if (marker == 0xDD) {
                if (segment.size() >= 2 && be16(segment, 0) != 0)
                    return unread;
            } else if (marker == 0xDA) {
                if (ids.empty() || segment.isEmpty())
                    return unread;
                const int count = uchar(segment[0]);
                if (count < 1 || count > 4 || segment.size() < 1 + 2 * count + 3)
                    return unread;
                std::vector<int> components;
                for (int i = 0; i < count; ++i) {
                    const auto id = std::find(ids.begin(), ids.end(), uchar(segment[1 + 2 * i]));
                    if (id == ids.end() || uchar(segment[2 + 2 * i]) != 0)
                        return unread;
                    components.push_back(int(id - ids.begin()));
                }
                const int near = uchar(segment[1 + 2 * count]);
                const int interleave = uchar(segment[2 + 2 * count]);
                const int pointTransform = uchar(segment[3 + 2 * count]) & 15;
                // Several components in one scan are read only when interleaved by line; for a
                // single component the mode makes no difference to the order of samples.
                if (pointTransform != 0 || (count > 1 && interleave != 1) || interleave > 2)
                    return unread;
                // Built anew for each scan, so contexts, run indexes and the line above start
                // fresh.
                Scan scan(presets, precision, near, columns, count);
                // Checked before the first write: the exact size keeps the row offsets below
                // inside the target, and MAXVAL must fit the sample width.
                if (out && (ids.size() != 1 || scan.maxval() >= (1 << (8 * out->bytesPerSample))
                            || out->size != qsizetype(rows) * columns * out->bytesPerSample))
                    return unread;
                BitReader bits(f, pos);
                for (int y = 0; y < rows; ++y) {
                    for (int c = 0; c < count; ++c) {
                        // Caught here, where the line is known. Corrupt passes on to the outer
                        // handler. Rows before this one are already in the target.
                        try {
                            scan.line(bits, c);
                        } catch (const Short&) {
                            return cut(QStringLiteral("the data ends in line %1 of %2").arg(y + 1).arg(rows));
                        }
                    }
                    if (out) {
                        const int* samples = scan.lastLine(0);
                        char* row = out->target + qsizetype(y) * columns * out->bytesPerSample;
                        if (out->bytesPerSample == 1) {
                            for (int x = 0; x < columns; ++x)
                                row[x] = char(samples[x]);
                        } else {
                            for (int x = 0; x < columns; ++x) {
                                // Low byte first, whatever the machine's own order: 0x1234 is
                                // stored as 34 12.
                                row[2 * x] = char(samples[x] & 0xFF);
                                row[2 * x + 1] = char(samples[x] >> 8);
                            }
                        }
                    }
                }
                for (const int c : components)
                    scanned[size_t(c)] = true;
                pos = bits.position();
            }
        }
    } catch (const Corrupt&) {
        return unread;
    }
    // Components may come in separate scans, so a stream can end properly and still lack one of
    // them.
    for (size_t c = 0; c < ids.size(); ++c)
        if (!scanned[c])
            return cut(QStringLiteral("no scan gives component %1").arg(ids[c]));
    return Verdict{Verdict::Whole, {}};
}

} // namespace

std::optional<QString> cutShort(QByteArrayView stream)
{
    const Verdict verdict = read(stream, nullptr);
    // Unread yields nothing, just as Whole does: no reason here is not proof that the stream is
    // complete.
    if (verdict.kind == Verdict::Cut)
        return verdict.why;
    return std::nullopt;
}

GreyDecode decodeGreyInto(QByteArrayView stream, char* target, qsizetype targetBytes, int bytesPerSample)
{
    if (bytesPerSample != 1 && bytesPerSample != 2)
        return GreyDecode::Unread;
    // The target stays the caller's. On Cut or Unread it may already hold some decoded rows.
    const Output out{target, bytesPerSample, targetBytes};
    switch (read(stream, &out).kind) {
    case Verdict::Whole:
        return GreyDecode::Whole;
    case Verdict::Cut:
        return GreyDecode::Cut;
    default:
        return GreyDecode::Unread;
    }
}



} // namespace data::dicom::wadouri::jpegls_stream_check
