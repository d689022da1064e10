#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QList>
#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// Corners held as top-left, top-right, bottom-left, bottom-right; outlined 0, 1, 3, 2, closed.
void drawRect(Viewport* viewport, const QString& annotationUID, const QString& rectUID, const QList<QPointF>& corners,
              const DrawPolylineOptions& options, const QString& itemId = QString());

} // namespace render::tools::drawing
