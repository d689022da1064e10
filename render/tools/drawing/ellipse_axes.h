#pragma once

#include <QList>
#include <QPointF>

#include <optional>

namespace render::tools::drawing {

// An ellipse given by the ends of its two axes in canvas pixels: points 0 and 1 end one axis,
// points 2 and 3 the other. Read from the axes themselves, so the ellipse stays the same shape
// whatever way the view is turned or mirrored since its points were written.
struct EllipseAxes {
    QPointF centre;
    QPointF across{1.0, 0.0}; // unit, from point 2 towards point 3
    QPointF down{0.0, 1.0};   // unit, from point 0 towards point 1
    double a = 0.0;           // half the distance of points 2 and 3
    double b = 0.0;           // half the distance of points 0 and 1

    // A flat axis, or two axes along one line, bounds no area.
    bool flat() const;
    // Coordinates of p along `across` and `down` from the centre, in pixels.
    QPointF local(const QPointF& p) const;
    // The point at angle theta: angle 0 lies on the axis of points 2 and 3 towards positive
    // canvas x (then positive y), and the angle turns from there towards the other axis the way
    // positive canvas y lies from positive x.
    QPointF at(double theta) const;
    // The canvas box that holds the ellipse.
    double halfWidth() const;
    double halfHeight() const;
};

// Empty for fewer than four points. A flat axis takes the direction square to the other one.
// The centre lies where the two axes' mid-points meet along each axis, which for points written
// as axis ends is the mid-point of each pair.
std::optional<EllipseAxes> ellipseAxes(const QList<QPointF>& points);

} // namespace render::tools::drawing
