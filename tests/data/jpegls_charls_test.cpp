// The viewer's own JPEG-LS reader against CharLS, on streams CharLS's encoder writes with random
// sizes, sample precisions, highest values, near-lossless errors, thresholds, reset values, interleave
// and encoding options: every stream, of one component or three in any interleave, decodes to CharLS's
// samples, and every stream cut in its data and closed with its end marker is found cut. And against
// dcmtk and the source samples, on the stream forms T.87 allows beyond those and that dcmtk reads.

#include "data/dicom/codecs/jpegls_decoder.h"

#include "support/jpegls_stream_forms.h"

#include <gtest/gtest.h>

#include <charls/charls.h>

#include <QByteArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace jpegls = data::dicom::codecs::jpegls_decoder;

namespace {

struct Parameters {
    int width = 1;
    int height = 1;
    int bits = 8;
    int components = 1;
    int nearLossless = 0;
    charls::interleave_mode interleave = charls::interleave_mode::none;
    charls::jpegls_pc_parameters presets{}; // zeros: the defaults
    charls::encoding_options options = charls::encoding_options::none;

    std::string describe() const
    {
        return std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(components) + " bits "
               + std::to_string(bits) + " near " + std::to_string(nearLossless) + " interleave "
               + std::to_string(int(interleave)) + " maxval " + std::to_string(presets.maximum_sample_value) + " T "
               + std::to_string(presets.threshold1) + "/" + std::to_string(presets.threshold2) + "/"
               + std::to_string(presets.threshold3) + " reset " + std::to_string(presets.reset_value) + " options "
               + std::to_string(int(options));
    }
};

int between(QRandomGenerator& rng, int low, int high)
{
    return low + int(rng.bounded(quint32(high - low + 1)));
}

// Parameters CharLS takes: thresholds ordered within (near, maxval], a reset of 3 to 255; each left
// at its default half the time, or written by the encoder anyway.
Parameters randomParameters(QRandomGenerator& rng)
{
    Parameters p;
    p.width = rng.bounded(4) == 0 ? between(rng, 1, 4) : between(rng, 1, 180);
    p.height = rng.bounded(4) == 0 ? between(rng, 1, 4) : between(rng, 1, 120);
    p.bits = between(rng, 2, 16);
    p.components = rng.bounded(3) == 0 ? 3 : 1;
    if (p.components > 1)
        p.interleave = charls::interleave_mode(rng.bounded(3));
    // The highest sample value stays 2^bits - 1: for others CharLS 2.4's encoder fails its own
    // assertions (lossless too) and its prediction differs.
    const int maxval = (1 << p.bits) - 1;
    if (rng.bounded(2) == 0)
        p.nearLossless = between(rng, 0, std::min(maxval / 2, rng.bounded(4) == 0 ? 255 : 6));
    if (rng.bounded(2) == 0 && maxval >= p.nearLossless + 3) {
        int t[3];
        for (int& v : t)
            v = between(rng, p.nearLossless + 1, std::min(maxval, p.nearLossless + 1 + (rng.bounded(2) ? 40 : maxval)));
        std::sort(t, t + 3);
        p.presets.maximum_sample_value = maxval;
        p.presets.threshold1 = t[0];
        p.presets.threshold2 = t[1];
        p.presets.threshold3 = t[2];
    }
    // CharLS 2.4's encoder corrupts its memory on samples interleaved with a reset of their own, and
    // with a reset above 255 writes streams it cannot read back (or fails): neither is drawn.
    if (rng.bounded(2) == 0 && p.interleave != charls::interleave_mode::sample) {
        p.presets.maximum_sample_value = maxval;
        p.presets.reset_value = between(rng, 3, 255);
    }
    int options = 0;
    for (const int option : {1, 2, 4})
        if (rng.bounded(3) == 0)
            options |= option;
    p.options = charls::encoding_options(options);
    return p;
}

// Flat areas (run mode), ramps, noise of a random amplitude and jumps across the whole range (the
// escape codes), each sample within [0, maxval].
std::vector<std::uint8_t> randomImage(QRandomGenerator& rng, const Parameters& p, int maxval)
{
    const int bytes = p.bits <= 8 ? 1 : 2;
    const size_t samples = size_t(p.width) * p.height * p.components;
    std::vector<std::uint8_t> image(samples * size_t(bytes));
    const int noise = between(rng, 0, maxval);
    int value = between(rng, 0, maxval);
    int kind = 0;
    for (size_t i = 0; i < samples; ++i) {
        if (rng.bounded(40) == 0)
            kind = int(rng.bounded(4));
        switch (kind) {
        case 0: // flat
            break;
        case 1: // ramp
            value = (value + 1) % (maxval + 1);
            break;
        case 2: // noise about the value
            value = std::clamp(value + between(rng, -noise / 8 - 1, noise / 8 + 1), 0, maxval);
            break;
        default: // anywhere
            value = between(rng, 0, maxval);
            break;
        }
        if (bytes == 1) {
            image[i] = std::uint8_t(value);
        } else {
            image[2 * i] = std::uint8_t(value & 0xFF);
            image[2 * i + 1] = std::uint8_t(value >> 8);
        }
    }
    return image;
}

std::vector<std::uint8_t> encode(const Parameters& p, const std::vector<std::uint8_t>& image)
{
    charls::jpegls_encoder encoder;
    encoder.frame_info({std::uint32_t(p.width), std::uint32_t(p.height), p.bits, p.components})
        .near_lossless(p.nearLossless)
        .interleave_mode(p.interleave)
        .preset_coding_parameters(p.presets)
        .encoding_options(p.options);
    std::vector<std::uint8_t> stream(encoder.estimated_destination_size());
    encoder.destination(stream);
    stream.resize(encoder.encode(image));
    return stream;
}

// Samples plane after plane as pixels, each pixel's samples together.
std::vector<std::uint8_t> planesToPixels(const std::vector<std::uint8_t>& planes, int components, int bytes)
{
    std::vector<std::uint8_t> pixels(planes.size());
    const size_t count = planes.size() / size_t(components * bytes);
    for (size_t i = 0; i < count; ++i)
        for (int c = 0; c < components; ++c)
            for (int b = 0; b < bytes; ++b)
                pixels[(i * size_t(components) + size_t(c)) * size_t(bytes) + size_t(b)] =
                    planes[(size_t(c) * count + i) * size_t(bytes) + size_t(b)];
    return pixels;
}

// Where the last scan's entropy-coded data starts: after its start-of-scan segment.
size_t lastScanData(const std::vector<std::uint8_t>& stream)
{
    size_t at = 0;
    for (size_t i = 2; i + 3 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == 0xDA)
            at = i + 2 + ((size_t(stream[i + 2]) << 8) | stream[i + 3]);
    return at;
}

} // namespace

TEST(JpegLsAgainstCharls, EveryStreamCharlsWritesDecodesAsCharlsDecodesItAndEveryCutIsFound)
{
    QRandomGenerator rng(20261217);
    int oneComponent = 0;
    int cutsFound = 0;
    for (int round = 0; round < 400; ++round) {
        const Parameters p = randomParameters(rng);
        SCOPED_TRACE(std::to_string(round) + ": " + p.describe());
        const int maxval = p.presets.maximum_sample_value ? p.presets.maximum_sample_value : (1 << p.bits) - 1;
        const std::vector<std::uint8_t> image = randomImage(rng, p, maxval);
        std::vector<std::uint8_t> stream;
        try {
            stream = encode(p, image);
        } catch (const charls::jpegls_error& error) {
            FAIL() << "CharLS refused the parameters: " << error.what();
        }
        std::vector<std::uint8_t> expected;
        charls::jpegls_decoder::decode(stream, expected);
        if (p.nearLossless == 0)
            ASSERT_TRUE(expected == image);
        const QByteArrayView whole(reinterpret_cast<const char*>(stream.data()), qsizetype(stream.size()));
        EXPECT_FALSE(jpegls::cutShort(whole).has_value());
        if (p.components == 1)
            ++oneComponent;
        // CharLS hands a stream without interleaving back plane by plane; the viewer keeps a
        // pixel's samples together.
        const int bytes = p.bits <= 8 ? 1 : 2;
        if (p.interleave == charls::interleave_mode::none)
            expected = planesToPixels(expected, p.components, bytes);
        QByteArray decoded(qsizetype(expected.size()), '\x5A');
        ASSERT_EQ(jpegls::decodeInto(whole, decoded.data(), decoded.size(), bytes), jpegls::Decode::Whole);
        ASSERT_TRUE(QByteArrayView(decoded)
                    == QByteArrayView(reinterpret_cast<const char*>(expected.data()), qsizetype(expected.size())));
        if (p.bits <= 8) {
            // Samples of up to 8 bits in 16-bit words, as data sets with Bits Allocated 16 hold them.
            QByteArray words(qsizetype(expected.size()) * 2, '\x5A');
            ASSERT_EQ(jpegls::decodeInto(whole, words.data(), words.size(), 2), jpegls::Decode::Whole);
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_TRUE(words[qsizetype(2 * i)] == char(expected[i]) && words[qsizetype(2 * i + 1)] == 0) << i;
        }
        // Cut in the last scan's data (in its last byte, or anywhere) and closed with the end marker.
        size_t end = stream.size() - 2;
        while (end > 0 && stream[end - 1] == 0xFF)
            --end; // fill bytes before the end marker
        const size_t data = lastScanData(stream);
        ASSERT_GT(data, 0u);
        if (end <= data)
            continue;
        const size_t at = rng.bounded(2) == 0 ? end - 1 : data + rng.bounded(quint32(end - data));
        QByteArray cut(reinterpret_cast<const char*>(stream.data()), qsizetype(at));
        cut.append("\xFF\xD9", 2);
        SCOPED_TRACE("cut at " + std::to_string(at) + " of " + std::to_string(end));
        EXPECT_TRUE(jpegls::cutShort(cut).has_value());
        QByteArray partial(qsizetype(expected.size()), '\0');
        EXPECT_EQ(jpegls::decodeInto(cut, partial.data(), partial.size(), bytes), jpegls::Decode::Cut);
        ++cutsFound;
    }
    // The draw covers both kinds of stream.
    EXPECT_GT(oneComponent, 150);
    EXPECT_GT(cutsFound, 250);
}

// Streams whose data no encoder wrote for their parameters: CharLS's streams given a reset or thresholds
// of their own afterwards. Both readers decode whatever bits they are given; where both decode a stream
// whole, the samples are the same. (Not drawn: a highest value of its own, on which CharLS aborts, and
// samples interleaved with a reset of their own, on which it reads past its buffers.)
TEST(JpegLsAgainstCharls, ArbitraryDataDecodesAsCharlsDecodesIt)
{
    QRandomGenerator rng(991);
    int compared = 0;
    for (int round = 0; round < 1200; ++round) {
        Parameters p;
        p.width = between(rng, 1, 40);
        p.height = between(rng, 1, 30);
        p.bits = between(rng, 2, 16);
        p.components = rng.bounded(2) ? 1 : 3;
        if (p.components > 1)
            p.interleave = charls::interleave_mode(rng.bounded(3));
        const int maxval = (1 << p.bits) - 1;
        if (rng.bounded(2))
            p.nearLossless = between(rng, 0, std::min(maxval / 2, 10));
        const std::vector<std::uint8_t> image = randomImage(rng, p, maxval);
        std::vector<std::uint8_t> stream = encode(p, image);
        int t1 = 0, t2 = 0, t3 = 0, reset = 0;
        if (p.interleave != charls::interleave_mode::sample && rng.bounded(2)) {
            reset = between(rng, 3, 255);
        } else if (maxval >= p.nearLossless + 1) {
            t1 = between(rng, p.nearLossless + 1, maxval);
            t2 = between(rng, t1, maxval);
            t3 = between(rng, t2, maxval);
        }
        SCOPED_TRACE(std::to_string(round) + ": " + p.describe() + " given T " + std::to_string(t1) + "/"
                     + std::to_string(t2) + "/" + std::to_string(t3) + " reset " + std::to_string(reset));
        const std::uint8_t lse[15] = {0xFF, 0xF8, 0, 13, 1, std::uint8_t(maxval >> 8), std::uint8_t(maxval),
                                      std::uint8_t(t1 >> 8), std::uint8_t(t1), std::uint8_t(t2 >> 8), std::uint8_t(t2),
                                      std::uint8_t(t3 >> 8), std::uint8_t(t3), std::uint8_t(reset >> 8), std::uint8_t(reset)};
        const size_t scan = lastScanData(stream);
        size_t sos = scan;
        while (sos > 1 && !(stream[sos - 2] == 0xFF && stream[sos - 1] == 0xDA))
            --sos;
        ASSERT_GT(sos, 2u);
        stream.insert(stream.begin() + std::ptrdiff_t(sos - 2), lse, lse + 15);

        std::vector<std::uint8_t> expected;
        try {
            charls::jpegls_decoder::decode(stream, expected);
        } catch (const charls::jpegls_error&) {
            continue; // CharLS refuses it
        }
        const int bytes = p.bits <= 8 ? 1 : 2;
        if (p.interleave == charls::interleave_mode::none)
            expected = planesToPixels(expected, p.components, bytes);
        QByteArray decoded(qsizetype(expected.size()), '\x5A');
        const QByteArrayView view(reinterpret_cast<const char*>(stream.data()), qsizetype(stream.size()));
        if (jpegls::decodeInto(view, decoded.data(), decoded.size(), bytes) != jpegls::Decode::Whole)
            continue; // refused: data beyond T.87's bounds, or cut (CharLS takes missing bits for zeros)
        ++compared;
        ASSERT_TRUE(QByteArrayView(decoded)
                    == QByteArrayView(reinterpret_cast<const char*>(expected.data()), qsizetype(expected.size())));
    }
    EXPECT_GT(compared, 300);
}

// Preset segments with a highest value of their own (1, 2, half the range, above 2^P - 1), mapping
// tables and their ids, component ids, point transforms, samples of fewer than 8 bits as dcmtk writes
// them, and streams written by T.87's rules with a highest value of their own: each decodes to dcmtk's
// samples (or, where dcmtk does not read it, the source's), and cut in its last scan's data it is found
// cut; what T.87 forbids and dcmtk does not read is corrupt.
TEST(JpegLsStreamForms, DecodeAsDcmtkOrT87DecodesThemAndCutsAreFound)
{
    QTemporaryDir dir;
    QString error;
    const QList<velmora::test::JpegLsStreamForm> forms = velmora::test::writeJpegLsStreamForms(dir.path(), &error);
    ASSERT_FALSE(forms.isEmpty()) << error.toStdString();
    QRandomGenerator rng(104);
    int decoded = 0;
    int refused = 0;
    for (const velmora::test::JpegLsStreamForm& form : forms) {
        SCOPED_TRACE(form.name.toStdString());
        const std::optional<jpegls::FrameHeader> header = jpegls::frameHeader(form.stream);
        ASSERT_TRUE(header.has_value());
        QByteArray samples(header->bytes(form.bytesPerSample), '\x5A');
        const jpegls::Decode result = jpegls::decodeInto(form.stream, samples.data(), samples.size(), form.bytesPerSample);
        if (!form.decodes) {
            EXPECT_EQ(result, jpegls::Decode::Corrupt);
            ++refused;
            continue;
        }
        ASSERT_EQ(result, jpegls::Decode::Whole);
        ASSERT_EQ(samples.size(), form.reference.size());
        qsizetype first = 0; // the first byte that differs, for the trace
        while (first < samples.size() && samples[first] == form.reference[first])
            ++first;
        EXPECT_EQ(first, samples.size()) << "byte " << first << " is " << int(uchar(samples[first])) << ", dcmtk's "
                                         << int(uchar(form.reference[first]));
        EXPECT_FALSE(jpegls::cutShort(form.stream).has_value());
        ++decoded;

        const std::vector<std::uint8_t> bytes(form.stream.begin(), form.stream.end());
        const size_t data = lastScanData(bytes);
        const size_t end = bytes.size() - 2;
        ASSERT_GT(end, data + 2);
        const size_t at = data + rng.bounded(quint32(end - data - 2));
        SCOPED_TRACE("cut at " + std::to_string(at));
        const QByteArray cut = form.stream.first(qsizetype(at)) + QByteArray("\xFF\xD9", 2);
        EXPECT_TRUE(jpegls::cutShort(cut).has_value());
        EXPECT_EQ(jpegls::decodeInto(cut, samples.data(), samples.size(), form.bytesPerSample), jpegls::Decode::Cut);
    }
    EXPECT_GE(decoded, 30);
    EXPECT_GE(refused, 2);
}
