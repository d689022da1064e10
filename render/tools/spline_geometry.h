#pragma once

#include <QList>
#include <QPointF>

// Uniform Catmull-Rom splines through control points, in canvas coordinates, as the spline
// tools draw, hit-test and measure them.
namespace render::tools::spline {

inline constexpr int kSamplesPerSegment = 20;
inline constexpr int kPreviewSamplesPerSegment = 22;
inline constexpr double kCloseDistance = 10.0;

struct SplineSample {
    int insertIndex = 0;
    double distance = 1.7976931348623157e308;
    QPointF point;
};

// The point at t of the segment P1 → P2 with neighbours P0 and P3.
QPointF catmullRomPoint(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t);
// Control point index (−1 … n + 1): wrapped when closed, mirrored at the ends when open.
QPointF catmullRomControlPointAt(const QList<QPointF>& points, int index, bool closed);
// The closed spline, 20 samples per segment from P(0); fewer than 2 points unchanged.
QList<QPointF> catmullRomPolyline(const QList<QPointF>& points);
// The spline as drawn: closed as above, or open ending exactly at the last point; one point
// (or none) unchanged.
QList<QPointF> splinePolyline(const QList<QPointF>& points, bool closed);
// The dashed preview of the next point: the closing segments when the pointer is within
// 10 px of the first of 3 or more points, else the last segment and the one to the pointer.
// Empty below 2 points.
QList<QPointF> previewPolyline(const QList<QPointF>& points, const QPointF& pointer);
// The nearest of the closed spline's samples (k/20, k = 1..20 per segment) by distance to the
// chords; insertIndex 1 … n, n on the closing segment.
SplineSample closestSplineSample(const QList<QPointF>& points, const QPointF& point);
// Within proximity of a chord of the closed spline.
bool isNearClosedSpline(const QList<QPointF>& points, const QPointF& point, double proximity);
// Shoelace area of a closed polygon; 0 below 3 points.
double shoelaceArea(const QList<QPointF>& polygon);
// Distance to the chord a → b (to a when the chord is at most 1e-6 squared long).
double distanceToChord(const QPointF& point, const QPointF& a, const QPointF& b);

} // namespace render::tools::spline
