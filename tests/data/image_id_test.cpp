/*
 * Pins down the text form of image ids by comparing whole strings. Tables of cases feed
 * parameterised fixtures: one builds file ids from a path and a frame, one takes ids apart, and
 * one sends paths through both steps and expects them back unchanged. A last table covers the
 * prefix put on storage URLs. Two plain tests check for null strings, which the tables cannot tell
 * from empty ones.
 */
#include "data/dicom/image_id.h"

#include <gtest/gtest.h>

using data::dicom::buildWadorsImageIdFromStorageUrl;
using data::dicom::wadouri::buildFileImageId;
using data::dicom::wadouri::parseImageId;

namespace {

// One path and requested frame with the whole id they must give. The frame may be below 1: ids
// count from 1, so 0 and -5 both end up as frame=1. An empty expectedId means that no id is built.
struct BuildCase {
    const char* path; // UTF-8
    int frame;
    const char* expectedId;
};

class BuildFileImageIdTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildFileImageIdTest, EncodesPathAndFrame)
{
    const BuildCase& c = GetParam();
    EXPECT_EQ(buildFileImageId(QString::fromUtf8(c.path), c.frame), QString::fromUtf8(c.expectedId));
}

// A \x escape takes in as many hex digits as follow it, so the escaped bytes here end before a dot
// or a slash. A letter from a to f placed there would become part of the last byte.
INSTANTIATE_TEST_SUITE_P(
    PosixPaths, BuildFileImageIdTest,
    ::testing::Values(
        BuildCase{"/data/ct/a.dcm", 3, "wadouri:file:///data/ct/a.dcm?frame=3"},
        BuildCase{"/data/CT 1/\xC3\xA4.dcm", 2, "wadouri:file:///data/CT%201/%C3%A4.dcm?frame=2"},
        BuildCase{"/data/CT 1/\xC3\xA4.dcm", 0, "wadouri:file:///data/CT%201/%C3%A4.dcm?frame=1"},
        BuildCase{"/data/a.dcm", -5, "wadouri:file:///data/a.dcm?frame=1"},
        BuildCase{"/data/a.dcm", 2147483647, "wadouri:file:///data/a.dcm?frame=2147483647"},
        // Characters that mean something in a URL must not leak into the query or fragment.
        BuildCase{"/data/x?frame=9#y%z.dcm", 4, "wadouri:file:///data/x%3Fframe=9%23y%25z.dcm?frame=4"},
        BuildCase{"/data/\xE6\x82\xA3\xE8\x80\x85/img 01.dcm", 1,
                  "wadouri:file:///data/%E6%82%A3%E8%80%85/img%2001.dcm?frame=1"},
        // A non-blank path keeps its surrounding spaces.
        BuildCase{"/data/a.dcm ", 1, "wadouri:file:///data/a.dcm%20?frame=1"},
        BuildCase{"", 1, ""},
        BuildCase{"   ", 7, ""},
        BuildCase{"\t\n", 7, ""}));

// QString's == treats null and empty strings as equal, so the empty results in the table above
// would pass either way; isNull is what separates them.
TEST(BuildFileImageId, BlankPathGivesNullString)
{
    EXPECT_TRUE(buildFileImageId(QString(), 1).isNull());
    EXPECT_TRUE(buildFileImageId(QStringLiteral("  "), 2).isNull());
}

struct RoundTripCase {
    const char* path;
    int frame;
};

class ImageIdRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ImageIdRoundTripTest, ParseGivesBackPathFrameAndUrl)
{
    const RoundTripCase& c = GetParam();
    const QString path = QString::fromUtf8(c.path);
    const QString id = buildFileImageId(path, c.frame);
    ASSERT_TRUE(id.startsWith(QStringLiteral("wadouri:file://")));

    const auto parsed = parseImageId(id);
    EXPECT_EQ(parsed.filePath, path);
    EXPECT_EQ(parsed.frame, c.frame < 1 ? 1 : c.frame);
    const QString suffix = QStringLiteral("?frame=%1").arg(parsed.frame);
    ASSERT_TRUE(id.endsWith(suffix));
    EXPECT_EQ(parsed.url, id.mid(8, id.size() - 8 - suffix.size()));
    // The url is the data-set cache key: every frame of one file shares it.
    EXPECT_EQ(parseImageId(buildFileImageId(path, c.frame + 1)).url, parsed.url);
}

// The check adds 1 to each frame, so 2147483646 is the largest value that fits; one more would
// overflow int. The path with %41 must come back with those three characters, not as A, and the
// frame=5 inside it must not replace the real frame 2.
INSTANTIATE_TEST_SUITE_P(
    PosixPaths, ImageIdRoundTripTest,
    ::testing::Values(RoundTripCase{"/tmp/a.dcm", 1}, RoundTripCase{"/tmp/with space/b c.dcm", 12},
                      RoundTripCase{"/tmp/\xC3\xA4\xC3\xB6\xC3\xBC/\xE5\x9B\xBE\xE5\x83\x8F.dcm", 3},
                      RoundTripCase{"/tmp/odd#name?x=1&frame=5/%41.dcm", 2},
                      RoundTripCase{"/tmp/plus+semi;colon:.dcm", 1}, RoundTripCase{"/tmp/a.dcm", 0},
                      RoundTripCase{"/tmp/a.dcm", 2147483646}));

// Empty url and filePath together with frame 1 stand for an id that is not a file id.
struct ParseCase {
    const char* id;
    const char* url;
    const char* filePath;
    int frame;
};

class ParseImageIdTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseImageIdTest, TakesIdApart)
{
    const ParseCase& c = GetParam();
    const auto parsed = parseImageId(QString::fromUtf8(c.id));
    EXPECT_EQ(parsed.url, QString::fromUtf8(c.url));
    EXPECT_EQ(parsed.filePath, QString::fromUtf8(c.filePath));
    EXPECT_EQ(parsed.frame, c.frame);
}

// A frame that is missing, below 1, not a number or too large for int falls back to 1, as
// 2147483648 does. The wadouri prefix is matched by case, but an upper-case FILE scheme is
// accepted and comes back in lower case.
INSTANTIATE_TEST_SUITE_P(
    Ids, ParseImageIdTest,
    ::testing::Values(
        ParseCase{"wadouri:file:///data/a.dcm?frame=3", "file:///data/a.dcm", "/data/a.dcm", 3},
        ParseCase{"wadouri:file:///data/a.dcm", "file:///data/a.dcm", "/data/a.dcm", 1},
        ParseCase{"wadouri:file:///data/a.dcm?frame=0", "file:///data/a.dcm", "/data/a.dcm", 1},
        ParseCase{"wadouri:file:///data/a.dcm?frame=-2", "file:///data/a.dcm", "/data/a.dcm", 1},
        ParseCase{"wadouri:file:///data/a.dcm?frame=abc", "file:///data/a.dcm", "/data/a.dcm", 1},
        ParseCase{"wadouri:file:///data/a.dcm?frame=2147483648", "file:///data/a.dcm", "/data/a.dcm", 1},
        ParseCase{"wadouri:file:///data/a.dcm?frame=", "file:///data/a.dcm", "/data/a.dcm", 1},
        // Other query items stay; only the first frame item goes.
        ParseCase{"wadouri:file:///data/a.dcm?frame=2&x=1", "file:///data/a.dcm?x=1", "/data/a.dcm", 2},
        ParseCase{"wadouri:file:///data/a.dcm?x=1&frame=4&frame=6", "file:///data/a.dcm?x=1&frame=6",
                  "/data/a.dcm", 4},
        // Decoded path, encoded url.
        ParseCase{"wadouri:file:///data/CT%201/%C3%A4.dcm?frame=2", "file:///data/CT%201/%C3%A4.dcm",
                  "/data/CT 1/\xC3\xA4.dcm", 2},
        // Tolerant parsing: raw spaces and non-ASCII come back encoded in the url.
        ParseCase{"wadouri:file:///data/CT 1/\xC3\xA4.dcm?frame=5", "file:///data/CT%201/%C3%A4.dcm",
                  "/data/CT 1/\xC3\xA4.dcm", 5},
        ParseCase{"wadouri:FILE:///data/a.dcm?frame=2", "file:///data/a.dcm", "/data/a.dcm", 2},
        // Not file ids.
        ParseCase{"wadouri:http://host/a.dcm?frame=2", "", "", 1},
        ParseCase{"wadors:http://host/studies/1/frames/1", "", "", 1},
        ParseCase{"local:/data/a.raw", "", "", 1}, ParseCase{"WADOURI:file:///data/a.dcm?frame=2", "", "", 1},
        ParseCase{"", "", "", 1}, ParseCase{"wadouri:", "", "", 1}, ParseCase{"wadouri:/data/a.dcm", "", "", 1}));

struct WadorsCase {
    const char* in;
    const char* out;
};

class WadorsIdTest : public ::testing::TestWithParam<WadorsCase> {};

TEST_P(WadorsIdTest, PrefixesOnce)
{
    EXPECT_EQ(buildWadorsImageIdFromStorageUrl(QString::fromUtf8(GetParam().in)), QString::fromUtf8(GetParam().out));
}

// The prefix test is case-sensitive, so WADORS: counts as part of the URL and gets a second
// prefix. Spaces are neither trimmed nor encoded, unlike in file ids, where they become %20.
INSTANTIATE_TEST_SUITE_P(
    Urls, WadorsIdTest,
    ::testing::Values(WadorsCase{"http://h/studies/1/series/2/instances/3/frames/1",
                                 "wadors:http://h/studies/1/series/2/instances/3/frames/1"},
                      WadorsCase{"wadors:http://h/x", "wadors:http://h/x"},
                      WadorsCase{"WADORS:http://h/x", "wadors:WADORS:http://h/x"},
                      WadorsCase{" http://h/a b ", "wadors: http://h/a b "}, WadorsCase{"", ""}));

TEST(WadorsId, EmptyGivesNullString)
{
    EXPECT_TRUE(buildWadorsImageIdFromStorageUrl(QString()).isNull());
    EXPECT_TRUE(buildWadorsImageIdFromStorageUrl(QStringLiteral("")).isNull());
}

} // namespace
