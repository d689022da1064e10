#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QList>
#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// drawHandle for each point with its list index.
void drawHandles(Viewport* viewport, const QString& annotationUID, const QString& handleGroupUID,
                 const QList<QPointF>& points, const DrawHandleOptions& options);

} // namespace render::tools::drawing
