// Where frames lie among fragments, by the rules the check and the decoders share: the cases real
// files rarely show together (a pad byte after the end marker, a single-frame offset table, every
// way an offset table can miss its fragments).

#include "data/dicom/encapsulated_frames.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include <vector>

using data::dicom::findEncapsulatedFrames;

namespace {

// A fragment of `size` bytes ending with the end-of-image marker (and `pad` after it) or not.
QByteArray fragment(qsizetype size, bool endMarker, const QByteArray& pad = {})
{
    // The filler byte is neither 0xFF, 0xD9 nor zero, so it can't form part of an end marker or
    // pass for a zero pad byte.
    QByteArray f(size, '\x11');
    // The marker and pad overwrite the tail, so the fragment keeps its size: 10 bytes with one pad
    // byte hold FF D9 at indexes 7 and 8 and the pad at 9. `size` must be at least 2 plus the
    // pad's length.
    if (endMarker)
        f.replace(size - 2 - pad.size(), 2 + pad.size(), QByteArray("\xFF\xD9", 2) + pad);
    return f;
}

// Builds a table of 32-bit entries, low byte first whatever the host's byte order: 400 (0x190)
// becomes 90 01 00 00. Three entries make the 12 bytes that one of the errors below quotes.
QByteArray offsets(std::initializer_list<quint32> entries)
{
    QByteArray table;
    for (quint32 e : entries)
        for (int b = 0; b < 4; ++b)
            table.append(char((e >> (8 * b)) & 0xFF));
    return table;
}

struct Case {
    const char* name;
    QList<QByteArray> fragments;
    QByteArray table;
    qint64 frames;
    // Passed on as the last argument. When false and there is no table, five fragments for two
    // frames are refused even though two of them end with the marker.
    bool endMarkers;
    // Indexes count from 0, while the entry numbers in error texts count from 1. Left empty in the
    // error cases, where it isn't compared.
    std::vector<std::pair<qsizetype, qsizetype>> expected; // first fragment, count
    // Only a part of the message, matched as a substring.
    const char* error;                                     // nullptr: found
};

} // namespace

TEST(EncapsulatedFrames, FramesAreFoundByTableCountOrEndMarkerAndMisfitsAreNamed)
{
    const QByteArray end = fragment(10, true);
    const QByteArray endPadded = fragment(10, true, QByteArray(1, '\0'));
    const QByteArray endOddPad = fragment(10, true, QByteArray(1, '\x5A'));
    const QByteArray middle = fragment(6, false);
    // The end marker cut after its first byte: the rest alone, padded, or alone in an odd fragment.
    const QByteArray cutBefore = fragment(8, false) + QByteArray(1, '\xFF');
    const QByteArray cutRest("\xD9", 1);
    // The explicit length keeps the zero byte; built from the bare literal, the array would stop
    // before it.
    const QByteArray cutRestPadded("\xD9\0", 2);
    // Item starts of {middle, end, middle, middle, end}: 0, 14, 32, 46, 60.
    const QList<QByteArray> fiveFragments{middle, end, middle, middle, end};
    // Empty fragments after the last marker join the last frame, as in {2, 4}. Once a non-empty
    // one stands among them, all of them count as left over, hence "the last 3".
    const Case cases[] = {
        {"one fragment per frame", {end, end, end}, {}, 3, true, {{0, 1}, {1, 1}, {2, 1}}, nullptr},
        {"one frame over all fragments", {middle, middle, end}, {}, 1, true, {{0, 3}}, nullptr},
        {"single frame with its one table entry", {middle, end}, offsets({0}), 1, false, {{0, 2}}, nullptr},
        {"offset table", fiveFragments, offsets({0, 32}), 2, true, {{0, 2}, {2, 3}}, nullptr},
        {"offset table without end markers", fiveFragments, offsets({0, 14, 46}), 3, false,
         {{0, 1}, {1, 2}, {3, 2}}, nullptr},
        {"end markers, one with a zero pad byte", {middle, endPadded, middle, end}, {}, 2, true, {{0, 2}, {2, 2}},
         nullptr},
        {"end markers, one with another pad byte", {middle, endOddPad, end}, {}, 2, true, {{0, 2}, {2, 1}}, nullptr},
        {"no fragments", {}, {}, 1, true, {}, "encapsulated pixel data without fragments"},
        {"more frames than fragments", {end, end}, {}, 3, true, {}, "Number of Frames 3 is more than the 2"},
        {"table entry past the end", fiveFragments, offsets({0, 400}), 2, true, {},
         "basic offset table entry 2 (400) is not where a fragment starts"},
        {"table entry inside a fragment", fiveFragments, offsets({0, 16}), 2, true, {},
         "basic offset table entry 2 (16) is not where a fragment starts"},
        {"table not starting at the first fragment", fiveFragments, offsets({14, 32}), 2, true, {},
         "basic offset table entry 1 (14) is out of order"},
        {"table entries out of order", fiveFragments, offsets({0, 46, 32}), 3, true, {},
         "basic offset table entry 3 (32) is out of order"},
        {"table of another frame count", fiveFragments, offsets({0, 14, 32}), 2, true, {},
         "the basic offset table holds 12 bytes for 2 frames"},
        {"fewer end markers than frames", fiveFragments, {}, 3, true, {},
         "2 frames end with an end-of-image marker, Number of Frames says 3"},
        {"fragments after the last end marker", {middle, end, middle, end, middle}, {}, 2, true, {},
         "the last 1 pixel data fragments end no frame"},
        {"end marker cut between fragments", {middle, cutBefore, cutRestPadded, cutBefore, {}, cutRest}, {}, 2, true,
         {{0, 3}, {3, 3}}, nullptr},
        {"a cut end marker's first byte alone ends nothing", {cutBefore, middle, end}, {}, 2, true, {},
         "1 frames end with an end-of-image marker, Number of Frames says 2"},
        {"empty fragments after the last end marker", {middle, end, {}, end, {}, {}}, {}, 2, true, {{0, 2}, {2, 4}},
         nullptr},
        {"a fragment after the last end marker among empty ones", {end, end, {}, middle, {}}, {}, 2, true, {},
         "the last 3 pixel data fragments end no frame"},
        {"no table and no end markers", fiveFragments, {}, 2, false, {}, "no offset table to tell them apart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The views point into the case's own byte arrays, which outlive the call.
        std::vector<QByteArrayView> views(c.fragments.cbegin(), c.fragments.cend());
        const data::dicom::EncapsulatedFrames found = findEncapsulatedFrames(c.table, views, c.frames, c.endMarkers);
        if (c.error) {
            EXPECT_FALSE(found);
            EXPECT_TRUE(found.error.contains(QLatin1String(c.error))) << found.error.toStdString();
            continue;
        }
        // A fatal check: it ends the whole test, so later cases don't run, whereas the EXPECT
        // checks let the loop go on.
        ASSERT_TRUE(found) << found.error.toStdString();
        // Pairs can be compared and printed by the test library without any operators on
        // FrameFragments.
        std::vector<std::pair<qsizetype, qsizetype>> frames;
        for (const data::dicom::FrameFragments& f : found.frames)
            frames.emplace_back(f.first, f.count);
        EXPECT_EQ(frames, c.expected);
    }
}
