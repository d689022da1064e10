#include "render/tools/drawing/ellipse_axes.h"

#include <cmath>

namespace render::tools::drawing {

namespace {

constexpr double kFlat = 1e-9;

double dot(const QPointF& p, const QPointF& q) { return p.x() * q.x() + p.y() * q.y(); }
double crossZ(const QPointF& p, const QPointF& q) { return p.x() * q.y() - p.y() * q.x(); }

} // namespace

bool EllipseAxes::flat() const
{
    return !(a > 0.0) || !(b > 0.0) || std::abs(crossZ(across, down)) <= kFlat;
}

QPointF EllipseAxes::local(const QPointF& p) const
{
    // Solve p - centre = s * across + t * down; the axes are square to each other when written by
    // the tool, where this is the plain projection.
    const QPointF d = p - centre;
    const double det = crossZ(across, down);
    if (std::abs(det) <= kFlat)
        return {dot(d, across), dot(d, down)};
    return {crossZ(d, down) / det, crossZ(across, d) / det};
}

QPointF EllipseAxes::at(double theta) const
{
    // Same outline whichever end of an axis is written first: start on the side of positive x.
    QPointF first = across;
    if (first.x() < 0.0 || (first.x() == 0.0 && first.y() < 0.0))
        first = -first;
    QPointF second = down;
    if (crossZ(first, second) < 0.0)
        second = -second;
    return centre + first * (a * std::cos(theta)) + second * (b * std::sin(theta));
}

double EllipseAxes::halfWidth() const { return std::hypot(a * across.x(), b * down.x()); }
double EllipseAxes::halfHeight() const { return std::hypot(a * across.y(), b * down.y()); }

std::optional<EllipseAxes> ellipseAxes(const QList<QPointF>& points)
{
    if (points.size() < 4)
        return std::nullopt;
    EllipseAxes e;
    const QPointF alongA = points.at(3) - points.at(2);
    const QPointF alongB = points.at(1) - points.at(0);
    e.a = std::hypot(alongA.x(), alongA.y()) * 0.5;
    e.b = std::hypot(alongB.x(), alongB.y()) * 0.5;
    if (e.a > 0.0)
        e.across = alongA / (2.0 * e.a);
    if (e.b > 0.0)
        e.down = alongB / (2.0 * e.b);
    if (e.a > 0.0 && !(e.b > 0.0))
        e.down = QPointF(-e.across.y(), e.across.x());
    else if (e.b > 0.0 && !(e.a > 0.0))
        e.across = QPointF(e.down.y(), -e.down.x());
    // The centre's position along each axis is that axis's mid-point.
    const QPointF midA = (points.at(2) + points.at(3)) * 0.5;
    const QPointF midB = (points.at(0) + points.at(1)) * 0.5;
    const double alongAcross = dot(midA, e.across);
    const double alongDown = dot(midB, e.down);
    const double det = crossZ(e.across, e.down);
    if (std::abs(det) <= kFlat) {
        e.centre = (midA + midB) * 0.5;
    } else {
        // Rows of the system: across . c = alongAcross, down . c = alongDown.
        e.centre = QPointF((alongAcross * e.down.y() - alongDown * e.across.y()) / det,
                           (e.across.x() * alongDown - e.down.x() * alongAcross) / det);
    }
    return e;
}

} // namespace render::tools::drawing
