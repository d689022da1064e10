#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// A closed 96-point polyline; nothing for a radius not above 0.
void drawCircle(Viewport* viewport, const QString& annotationUID, const QString& circleUID, const QPointF& center,
                double radius, const DrawPolylineOptions& options, const QString& itemId = QString());

} // namespace render::tools::drawing
