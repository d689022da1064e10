#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QList>
#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// Points 0 and 1 end one axis, 2 and 3 the other (see EllipseAxes), in any direction on the
// canvas; a closed 96-point polyline, nothing for fewer than four points or a flat axis.
void drawEllipse(Viewport* viewport, const QString& annotationUID, const QString& ellipseUID,
                 const QList<QPointF>& points, const DrawPolylineOptions& options, const QString& itemId = QString());

} // namespace render::tools::drawing
