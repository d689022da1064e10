#pragma once

#include "render/tools/drawing/draw_options.h"

#include <QPointF>
#include <QString>

class Viewport;

namespace render::tools::drawing {

// One handle "<annotation>-handle-hg-<group>-index-<index>": a circle, or a square of side
// 2r when the type is exactly "rect".
void drawHandle(Viewport* viewport, const QString& annotationUID, const QString& handleGroupUID,
                const QPointF& point, const DrawHandleOptions& options, int index);

} // namespace render::tools::drawing
