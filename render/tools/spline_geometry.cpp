/*
 * Evaluates Catmull-Rom curves through a list of control points and measures against them.
 * catmullRomControlPointAt supplies neighbours beyond the ends, by wrapping for closed curves and
 * by extrapolation for open ones. The polyline functions sample the segments, and the hit test
 * works on the resulting chords.
 */
#include "render/tools/spline_geometry.h"

#include <algorithm>
#include <cmath>

namespace render::tools::spline {

namespace {

int wrap(int index, int n)
{
    // C++ keeps the sign in %, so n is added back: -1 with n = 5 gives -1, then 4. n must be above
    // 0.
    return ((index % n) + n) % n;
}

void appendSegment(QList<QPointF>& out, const QList<QPointF>& points, int i, bool closed)
{
    const int n = int(points.size());
    const QPointF p0 = catmullRomControlPointAt(points, i - 1, closed);
    const QPointF p1 = catmullRomControlPointAt(points, i, closed);
    const QPointF p2 = catmullRomControlPointAt(points, (i + 1) % n, closed);
    const QPointF p3 = catmullRomControlPointAt(points, i + 2, closed);
    // t stops short of 1 because the next segment begins with that same point; including it would
    // double each joint.
    for (int k = 0; k < kSamplesPerSegment; ++k)
        out.append(catmullRomPoint(p0, p1, p2, p3, double(k) / kSamplesPerSegment));
}

void appendPreviewSegment(QList<QPointF>& out, const QList<QPointF>& points, int i, bool closed)
{
    const QPointF p0 = catmullRomControlPointAt(points, i - 1, closed);
    const QPointF p1 = catmullRomControlPointAt(points, i, closed);
    const QPointF p2 = catmullRomControlPointAt(points, i + 1, closed);
    const QPointF p3 = catmullRomControlPointAt(points, i + 2, closed);
    // Here t runs from 0 to 1 inclusive, so each piece reaches its end point and adjoining pieces
    // repeat the joint.
    for (int k = 0; k < kPreviewSamplesPerSegment; ++k)
        out.append(catmullRomPoint(p0, p1, p2, p3, std::min(double(k) / (kPreviewSamplesPerSegment - 1), 1.0)));
}

} // namespace

// The curve passes through p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the tangents there.
QPointF catmullRomPoint(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t)
{
    const double t2 = t * t;
    const double t3 = t2 * t;
    const auto axis = [&](double a0, double a1, double a2, double a3) {
        return 0.5 * (2.0 * a1 + (a2 - a0) * t + (2.0 * a0 - 5.0 * a1 + 4.0 * a2 - a3) * t2 +
                      (3.0 * a1 - a0 - 3.0 * a2 + a3) * t3);
    };
    return {axis(p0.x(), p1.x(), p2.x(), p3.x()), axis(p0.y(), p1.y(), p2.y(), p3.y())};
}

QPointF catmullRomControlPointAt(const QList<QPointF>& points, int index, bool closed)
{
    const int n = int(points.size());
    if (index != -1 && index >= 0 && index < n)
        return points.at(index);
    if (closed && n > 0)
        return points.at(wrap(index, n));
    if (n > 1) {
        // An open curve gets a mirrored neighbour at each end: for (0,0) and (10,0), index -1
        // gives (-10,0) and index 2 gives (20,0).
        if (index == -1)
            return 2.0 * points.at(0) - points.at(1);
        return 2.0 * points.at(n - 1) - points.at(n - 2);
    }
    return n == 1 ? points.at(0) : QPointF(0.0, 0.0);
}

QList<QPointF> catmullRomPolyline(const QList<QPointF>& points)
{
    return splinePolyline(points, true);
}

QList<QPointF> splinePolyline(const QList<QPointF>& points, bool closed)
{
    const int n = int(points.size());
    if (n < 2)
        return points;
    QList<QPointF> out;
    const int segments = closed ? n : n - 1;
    out.reserve(segments * kSamplesPerSegment + 1);
    for (int i = 0; i < segments; ++i)
        appendSegment(out, points, i, closed);
    // Open curves need their last point added, as the sampling omits it. Closed ones do not repeat
    // the first point, so users of the polyline must join last to first.
    if (!closed)
        out.append(points.at(n - 1));
    return out;
}

QList<QPointF> previewPolyline(const QList<QPointF>& points, const QPointF& pointer)
{
    const int n = int(points.size());
    QList<QPointF> out;
    if (n < 2)
        return out;
    const QPointF first = points.at(0);
    // Close to the first point the preview shows the closed curve and ignores the pointer's exact
    // position. Only segments touched by closing are sampled: 3, 4 and 0 for five points.
    if (n >= 3 && std::hypot(pointer.x() - first.x(), pointer.y() - first.y()) <= kCloseDistance) {
        for (int start : {n - 2, n - 1, 0})
            appendPreviewSegment(out, points, start, true);
        return out;
    }
    QList<QPointF> withPointer = points;
    withPointer.append(pointer);
    // The segment before the last point is included because the pointer is now its outer neighbour
    // and bends it.
    for (int start : {std::max(n - 2, 0), n - 1})
        appendPreviewSegment(out, withPointer, start, false);
    return out;
}

double distanceToChord(const QPointF& point, const QPointF& a, const QPointF& b)
{
    const QPointF d = b - a;
    const double squared = d.x() * d.x() + d.y() * d.y();
    // A chord of at most 0.001 in length counts as a point, which avoids dividing by nearly zero.
    if (squared <= 1e-6)
        return std::hypot(point.x() - a.x(), point.y() - a.y());
    const QPointF offset = point - a;
    // Clamping keeps the nearest point on the chord: from (0,0) to (10,0), the point (13,4) gives
    // t = 1.3, cut to 1, and distance 5.
    const double t = std::clamp((offset.x() * d.x() + offset.y() * d.y()) / squared, 0.0, 1.0);
    const QPointF nearest = a + t * d;
    return std::hypot(nearest.x() - point.x(), nearest.y() - point.y());
}

SplineSample closestSplineSample(const QList<QPointF>& points, const QPointF& point)
{
    SplineSample best;
    const int n = int(points.size());
    if (n < 2)
        return best;
    for (int i = 0; i < n; ++i) {
        const QPointF p0 = points.at(wrap(i - 1, n));
        const QPointF p1 = points.at(i);
        const QPointF p2 = points.at(wrap(i + 1, n));
        const QPointF p3 = points.at(wrap(i + 2, n));
        QPointF previous = p1;
        for (int j = 1; j <= kSamplesPerSegment; ++j) {
            const QPointF sample = catmullRomPoint(p0, p1, p2, p3, double(j) / kSamplesPerSegment);
            const double distance = distanceToChord(point, previous, sample);
            if (distance < best.distance) {
                // Inserting here puts a point between i and its successor; on the closing segment
                // the index is n, the end of the list. The stored point is the chord's end sample,
                // not the projection onto it.
                best.insertIndex = i + 1;
                best.distance = distance;
                best.point = sample;
            }
            previous = sample;
        }
    }
    return best;
}

bool isNearClosedSpline(const QList<QPointF>& points, const QPointF& point, double proximity)
{
    if (points.size() < 2)
        return false;
    const QList<QPointF> polyline = catmullRomPolyline(points);
    const int m = int(polyline.size());
    for (int i = 0; i < m; ++i) {
        if (distanceToChord(point, polyline.at(i), polyline.at((i + 1) % m)) <= proximity)
            return true;
    }
    return false;
}

double shoelaceArea(const QList<QPointF>& polygon)
{
    const int m = int(polygon.size());
    if (m < 3)
        return 0.0;
    double sum = 0.0;
    for (int j = 0; j < m; ++j) {
        const QPointF& a = polygon.at(j);
        const QPointF& b = polygon.at((j + 1) % m);
        sum += a.x() * b.y() - b.x() * a.y();
    }
    // The absolute value makes the winding direction irrelevant. A 2 x 2 square sums to 8 and
    // gives 4.
    return std::abs(sum) / 2.0;
}

} // namespace render::tools::spline
