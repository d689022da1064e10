// Spline geometry of the spline tools against a reference written in python3 straight from the
// Catmull-Rom formula: drawn samples of open and closed splines, the nearest sample with its
// insert index, the preview, and the shoelace area.
#include "render/tools/spline_geometry.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cmath>

namespace {

namespace sp = render::tools::spline;

// The script takes the cases as JSON in argv[1] and prints one object per case. Each segment gives
// samples k = 0 to 19 at t = k/20, so its end is left to the next segment as that one's start; the
// open form has no next segment and appends the last control point itself. The nearest search
// measures to the chord between neighbouring samples but returns the chord's end sample, and its
// strict comparison keeps the earlier chord on a tie.
const char* const kReference = R"PY(
import json, math, sys
cases = json.loads(sys.argv[1])

def C(p0, p1, p2, p3, t):
    return [0.5 * (2*p1[a] + (p2[a]-p0[a])*t + (2*p0[a]-5*p1[a]+4*p2[a]-p3[a])*t*t + (3*p1[a]-p0[a]-3*p2[a]+p3[a])*t**3)
            for a in (0, 1)]

def at(P, i, closed):
    n = len(P)
    if 0 <= i < n:
        return P[i]
    if closed:
        return P[i % n]
    if i == -1:
        return [2*P[0][a] - P[1][a] for a in (0, 1)]
    return [2*P[n-1][a] - P[n-2][a] for a in (0, 1)]

def drawn(P, closed):
    n = len(P)
    out = []
    for i in range(n if closed else n - 1):
        p0, p1, p2, p3 = at(P, i-1, closed), at(P, i, closed), at(P, (i+1) % n, closed), at(P, i+2, closed)
        out += [C(p0, p1, p2, p3, k / 20.0) for k in range(20)]
    if not closed:
        out.append(P[-1])
    return out

def chord(p, a, b):
    dx, dy = b[0]-a[0], b[1]-a[1]
    sq = dx*dx + dy*dy
    if sq <= 1e-6:
        return math.hypot(p[0]-a[0], p[1]-a[1])
    t = min(max(((p[0]-a[0])*dx + (p[1]-a[1])*dy) / sq, 0.0), 1.0)
    return math.hypot(a[0] + t*dx - p[0], a[1] + t*dy - p[1])

def nearest(P, q):
    n = len(P)
    best = (0, sys.float_info.max, [0, 0])
    for i in range(n):
        p0, p1, p2, p3 = P[(i-1) % n], P[i], P[(i+1) % n], P[(i+2) % n]
        prev = p1
        for j in range(1, 21):
            s = C(p0, p1, p2, p3, j / 20.0)
            d = chord(q, prev, s)
            if d < best[1]:
                best = (i + 1, d, s)
            prev = s
    return {"insertIndex": best[0], "distance": best[1], "point": best[2]}

def shoelace(poly):
    m = len(poly)
    return abs(sum(poly[j][0]*poly[(j+1) % m][1] - poly[(j+1) % m][0]*poly[j][1] for j in range(m))) / 2.0

out = []
for case in cases:
    P = case["points"]
    out.append({"open": drawn(P, False), "closed": drawn(P, True),
                "nearest": [nearest(P, q) for q in case["queries"]],
                "area": shoelace(drawn(P, True))})
print(json.dumps(out))
)PY";

// Control points of one spline with the positions whose nearest sample is looked up on its closed
// form.
struct Case {
    QList<QPointF> points;
    QList<QPointF> queries;
};

// Writes each point as an [x, y] pair, the shape the script indexes as P[i][0] and P[i][1].
QJsonArray toJson(const QList<QPointF>& points)
{
    QJsonArray array;
    for (const QPointF& p : points)
        array.append(QJsonArray{p.x(), p.y()});
    return array;
}

// A missing or malformed value reads as (0, 0) instead of failing, so callers compare array sizes
// first where a short answer is possible.
QPointF pointOf(const QJsonValue& value)
{
    const QJsonArray a = value.toArray();
    return {a.at(0).toDouble(), a.at(1).toDouble()};
}

// The size assertion leaves this helper alone, not the calling test, but it keeps the loop from
// indexing past the shorter list.
void expectSamples(const QList<QPointF>& actual, const QJsonArray& expected, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (int i = 0; i < actual.size(); ++i) {
        const QPointF e = pointOf(expected.at(i));
        EXPECT_NEAR(actual[i].x(), e.x(), 1e-9) << what << " sample " << i;
        EXPECT_NEAR(actual[i].y(), e.y(), 1e-9) << what << " sample " << i;
    }
}

// Corner 0 lies at angle 0, straight to the right of the centre: 7 sides around (200, 150) with
// radius 80 start at (280, 150), which is also the first query of that case.
QList<QPointF> regularPolygon(int sides, QPointF centre, double radius)
{
    QList<QPointF> points;
    for (int k = 0; k < sides; ++k) {
        const double angle = 2.0 * M_PI * k / sides;
        points.append(centre + radius * QPointF(std::cos(angle), std::sin(angle)));
    }
    return points;
}

} // namespace

// The cases go to the python script in one run, and its answers are then matched by index with
// what the C++ functions return. Order therefore matters in both directions: cases, queries and
// samples have no other key.
TEST(SplineGeometry, SamplesNearestSampleAndAreaMatchThePythonReference)
{
    const QList<Case> cases{
        // A square: the closing segment runs from (10, 110) back to (10, 10).
        {{{10, 10}, {110, 10}, {110, 110}, {10, 110}}, {{10, 60}, {60, 12}, {112, 58}, {60, 60}, {10, 10}}},
        {regularPolygon(7, {200, 150}, 80), {{280, 150}, {200, 70}, {150, 150}}},
        // Irregular, with two points on top of each other (a zero-length chord).
        {{{5, 5}, {40, 12}, {40, 12}, {33, 70}, {-8, 41}}, {{40, 12}, {0, 30}, {20, 50}}},
        {{{0, 0}, {30, 4}}, {{15, 2}, {-3, 1}}},
    };
    QJsonArray input;
    for (const Case& c : cases)
        input.append(QJsonObject{{"points", toJson(c.points)}, {"queries", toJson(c.queries)}});
    QProcess python;
    // The arguments are passed as a list without a shell, so the quotes and line breaks in the
    // script and the JSON arrive unchanged.
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(kReference),
                  QString::fromUtf8(QJsonDocument(input).toJson(QJsonDocument::Compact))});
    // False both when the interpreter does not start and when it runs longer than 60 seconds, so
    // the exit code below is read from a finished process.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QJsonArray reference = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Output that is not valid JSON parses to an empty array and stops here, before the cases are
    // indexed.
    ASSERT_EQ(reference.size(), cases.size());

    for (int c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        const QList<QPointF>& points = cases[c].points;
        const QJsonObject expected = reference.at(c).toObject();
        const QList<QPointF> open = sp::splinePolyline(points, false);
        const QList<QPointF> closed = sp::catmullRomPolyline(points);
        expectSamples(open, expected["open"].toArray(), "open");
        expectSamples(closed, expected["closed"].toArray(), "closed");
        // The square's 4 points give 3 open segments, 3 * 20 + 1 = 61 samples; closed it has 4
        // segments and 80 samples, without repeating the first point at the end.
        EXPECT_EQ(open.size(), 20 * (points.size() - 1) + 1);
        EXPECT_EQ(closed.size(), 20 * points.size());
        EXPECT_EQ(sp::splinePolyline(points, true), closed);
        // Both start at the first control point; the open one ends at the last.
        EXPECT_EQ(open.front(), points.front());
        EXPECT_EQ(open.back(), points.back());
        const QJsonArray nearest = expected["nearest"].toArray();
        for (int q = 0; q < cases[c].queries.size(); ++q) {
            SCOPED_TRACE(q);
            const sp::SplineSample sample = sp::closestSplineSample(points, cases[c].queries[q]);
            const QJsonObject e = nearest.at(q).toObject();
            EXPECT_EQ(sample.insertIndex, e["insertIndex"].toInt());
            EXPECT_NEAR(sample.distance, e["distance"].toDouble(), 1e-9);
            EXPECT_NEAR(sample.point.x(), pointOf(e["point"]).x(), 1e-9);
            EXPECT_NEAR(sample.point.y(), pointOf(e["point"]).y(), 1e-9);
        }
        // The tolerance scales with the area. The two-point case runs out and back along one line,
        // so its area is zero up to rounding; the constant 1e-12 keeps the tolerance from
        // vanishing with it.
        EXPECT_NEAR(sp::shoelaceArea(closed), expected["area"].toDouble(), 1e-9 * expected["area"].toDouble() + 1e-12);
    }
    // The point on the square's left side lies on the closing segment: inserted after the last point.
    EXPECT_EQ(sp::closestSplineSample(cases[0].points, {10, 60}).insertIndex, 4);
}

TEST(SplineGeometry, EdgeCasesOfLookupPreviewAndArea)
{
    // Open ends are mirrored; closed ones wrap.
    const QList<QPointF> three{{0, 0}, {10, 0}, {10, 10}};
    // Mirroring the second point about the first: 2 * (0, 0) - (10, 0) = (-10, 0).
    EXPECT_EQ(sp::catmullRomControlPointAt(three, -1, false), QPointF(-10, 0));
    // At the far end 2 * (10, 10) - (10, 0) = (10, 20). Index 4 gives the same point, so the line
    // is not extended further with the index.
    EXPECT_EQ(sp::catmullRomControlPointAt(three, 3, false), QPointF(10, 20));
    EXPECT_EQ(sp::catmullRomControlPointAt(three, 4, false), QPointF(10, 20));
    // Closed indices are taken modulo 3: -1 becomes 2 and 4 becomes 1.
    EXPECT_EQ(sp::catmullRomControlPointAt(three, -1, true), QPointF(10, 10));
    EXPECT_EQ(sp::catmullRomControlPointAt(three, 4, true), QPointF(10, 0));
    // A single point has no neighbour to mirror and stands in for its own; an empty list gives the
    // origin.
    EXPECT_EQ(sp::catmullRomControlPointAt({{3, 4}}, 2, false), QPointF(3, 4));
    EXPECT_EQ(sp::catmullRomControlPointAt({}, 0, false), QPointF(0, 0));
    // Below two points the spline is the points themselves, and there is no nearest sample.
    EXPECT_EQ(sp::catmullRomPolyline({{3, 4}}), (QList<QPointF>{{3, 4}}));
    // Index 0 marks "nothing found", since a hit on a segment counts from 1. The distance stays at
    // the largest double, so any comparison with a reach fails even though the query lies exactly
    // on the point.
    EXPECT_EQ(sp::closestSplineSample({{3, 4}}, {3, 4}).insertIndex, 0);
    EXPECT_EQ(sp::closestSplineSample({{3, 4}}, {3, 4}).distance, 1.7976931348623157e308);
    EXPECT_FALSE(sp::isNearClosedSpline({{3, 4}}, {3, 4}, 6.0));
    EXPECT_EQ(sp::shoelaceArea({{0, 0}, {5, 5}}), 0.0);
    // The cross products of the 4 by 3 right triangle are 0, 12 and 0; half their sum is 6.
    EXPECT_DOUBLE_EQ(sp::shoelaceArea({{0, 0}, {4, 0}, {4, 3}}), 6.0);

    // Preview: none below two points; two segments of 22 samples each (the shared point twice),
    // ending at the pointer; the closing form within 10 px of the first of three points.
    EXPECT_TRUE(sp::previewPolyline({{0, 0}}, {5, 5}).isEmpty());
    // The pointer is far from the first point, so the two segments run from (10, 0) to (10, 10)
    // and on to (40, 40). The segment from the first to the second control point is not part of
    // the preview.
    const QList<QPointF> towardPointer = sp::previewPolyline(three, {40, 40});
    ASSERT_EQ(towardPointer.size(), 44);
    EXPECT_EQ(towardPointer.front(), QPointF(10, 0));
    EXPECT_EQ(towardPointer[21], QPointF(10, 10));
    EXPECT_EQ(towardPointer[22], QPointF(10, 10));
    EXPECT_EQ(towardPointer.back(), QPointF(40, 40));
    // (6, 8) is exactly 10 px from (0, 0), so the limit itself still closes. Three segments of 22
    // samples make 66: to the third point, back to the first (index 43) and on to the second,
    // where the preview began.
    const QList<QPointF> closing = sp::previewPolyline(three, {6, 8});
    ASSERT_EQ(closing.size(), 66);
    EXPECT_EQ(closing.front(), QPointF(10, 0));
    EXPECT_EQ(closing[43], QPointF(0, 0));
    EXPECT_EQ(closing.back(), QPointF(10, 0));
    // At 10.5 px the preview runs to the pointer again; with two points it never closes.
    EXPECT_EQ(sp::previewPolyline(three, {10.5, 0}).back(), QPointF(10.5, 0));
    // (1, 1) is about 1.4 px from the first point, well within reach, so the point count alone
    // prevents the closing form here.
    EXPECT_EQ(sp::previewPolyline({{0, 0}, {10, 0}}, {1, 1}).back(), QPointF(1, 1));
}
