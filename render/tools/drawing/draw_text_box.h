#pragma once

#include "render/tools/drawing/draw_options.h"
#include "render/tools/utilities/drawing/text_box.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <QVariant>

class Viewport;

namespace render::tools::drawing {

struct DrawTextBoxOptions {
    QVariant fontFamily;   // carried; the overlay paints in its own font
    QVariant fontSize;     // points; default 14 ("14px" reads as 14)
    QVariant color;        // default yellow
    QVariant background;   // a non-empty text also turns on background, border and padding
    QVariant margin;       // default 0
    QVariant borderRadius; // carried
    QVariant lineHeight;   // multiple of the font height; default 1.2
    QVariant offset;       // moves the box right and down; default 25
};

struct DrawLinkedTextBoxOptions {
    DrawTextBoxOptions textBox;
    DrawLineOptions link;
};

// Draws "<annotation>-text-<textBox>" and registers its rectangle for the viewport; returns
// the rectangle, also when nothing is drawn (no viewport, UID or lines).
utilities::drawing::TextBoxRect drawTextBox(Viewport* viewport, const QString& annotationUID,
                                            const QString& textBoxUID, const QList<QString>& textLines,
                                            const QPointF& position, const DrawTextBoxOptions& options);

// Dashed line from the anchor nearest the reference point to the nearest side middle of the box.
void drawLink(Viewport* viewport, const QString& annotationUID, const QString& textBoxUID,
              const QList<QPointF>& anchorPoints, const QPointF& referencePoint,
              const utilities::drawing::TextBoxRect& rect, const DrawLineOptions& options);

utilities::drawing::TextBoxRect drawLinkedTextBox(Viewport* viewport, const QString& annotationUID,
                                                  const QString& textBoxUID, const QList<QString>& textLines,
                                                  const QPointF& position, const QList<QPointF>& anchorPoints,
                                                  const DrawLinkedTextBoxOptions& options);

} // namespace render::tools::drawing
