#pragma once

// The area of the closed uniform Catmull-Rom spline through control points (20 samples per
// segment, shoelace formula), computed by Debian's python3 straight from the formula: the
// reference the spline tools' area is checked against.

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QPointF>
#include <QProcess>

#include <optional>

namespace velmora::test {

inline std::optional<double> pythonClosedSplineArea(const QList<QPointF>& controlPoints)
{
    static const char* const script = R"PY(
import json, sys
P = json.loads(sys.argv[1]); n = len(P)
def C(p0, p1, p2, p3, t):
    return [0.5*(2*p1[a]+(p2[a]-p0[a])*t+(2*p0[a]-5*p1[a]+4*p2[a]-p3[a])*t*t+(3*p1[a]-p0[a]-3*p2[a]+p3[a])*t**3) for a in (0, 1)]
poly = [C(P[(i-1) % n], P[i], P[(i+1) % n], P[(i+2) % n], k/20.0) for i in range(n) for k in range(20)]
m = len(poly)
print(repr(abs(sum(poly[j][0]*poly[(j+1) % m][1]-poly[(j+1) % m][0]*poly[j][1] for j in range(m)))/2.0))
)PY";
    QJsonArray points;
    for (const QPointF& p : controlPoints)
        points.append(QJsonArray{p.x(), p.y()});
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(script), QString::fromUtf8(QJsonDocument(points).toJson())});
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return std::nullopt;
    bool ok = false;
    const double area = python.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? std::optional<double>(area) : std::nullopt;
}

} // namespace velmora::test
