#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// Shaft from start to tip, and an open "V" head at the tip unless the arrow has no length.
// The head's id is always "<annotation>-arrow-<arrow>-head".
void drawArrow(Viewport* viewport, const QString& annotationUID, const QString& arrowUID, const QPointF& start,
               const QPointF& tip, const DrawArrowOptions& options, const QString& itemId = QString());

} // namespace render::tools::drawing
