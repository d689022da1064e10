#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QList>
#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// One polyline item, id the given one or "<annotation>-polyline-<polyline>". Nothing for
// fewer than two points.
void drawPolyline(Viewport* viewport, const QString& annotationUID, const QString& polylineUID,
                  const QList<QPointF>& points, const DrawPolylineOptions& options,
                  const QString& itemId = QString());

} // namespace render::tools::drawing
