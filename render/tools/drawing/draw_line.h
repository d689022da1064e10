#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// One line item, id the given one or "<annotation>-line-<line>". Nothing without a viewport
// or an annotation UID.
void drawLine(Viewport* viewport, const QString& annotationUID, const QString& lineUID, const QPointF& start,
              const QPointF& end, const DrawLineOptions& options, const QString& itemId = QString());

} // namespace render::tools::drawing
