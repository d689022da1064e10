/*
 * Measures, places and draws annotation text, and optionally links it to its annotation. The
 * rectangle is worked out before anything is drawn, because drawLinkedTextBox hands it on to
 * drawLink and callers get it back in either case.
 */
#include "render/tools/drawing/draw_text_box.h"

#include "render/core/viewport.h"

namespace render::tools::drawing {

using utilities::drawing::TextBoxRect;

TextBoxRect drawTextBox(Viewport* viewport, const QString& annotationUID, const QString& textBoxUID,
                        const QList<QString>& textLines, const QPointF& position, const DrawTextBoxOptions& options)
{
    const double offset = utilities::drawing::textBoxDoubleValue(options.offset, 25.0);
    const double margin = utilities::drawing::textBoxDoubleValue(options.margin, 0.0);
    // A background of blanks alone counts as none.
    const bool hasBackground = !options.background.toString().trimmed().isEmpty();
    // Padding enters the measurement only with a background, so the returned rectangle grows with
    // it.
    const utilities::drawing::TextBoxSizeOptions sizeOptions{options.fontSize, options.lineHeight,
                                                             hasBackground ? 4.0 : 0.0, hasBackground ? 3.0 : 0.0};
    const utilities::drawing::TextBoxMetrics m = utilities::drawing::measureTextBoxMetrics(textLines, sizeOptions);
    // Position (100, 50) with the default offset puts the corner at (125, 75); the margin widens
    // the box on both sides, so 10 adds 20 to width and height.
    const TextBoxRect rect{position.x() + offset, position.y() + offset, m.width + 2.0 * margin,
                           m.height + 2.0 * margin};
    if (!viewport || annotationUID.isEmpty() || textLines.isEmpty())
        return rect;

    Viewport::AnnotationTextActorStyle style;
    style.color = toRgbArray(options.color, {1.0, 1.0, 0.0});
    style.backgroundColor = toRgbArray(options.background, {0.0, 0.0, 0.0});
    style.fontSize = utilities::drawing::textBoxFontSize(options.fontSize, 14);
    style.lineHeight = utilities::drawing::textBoxDoubleValue(options.lineHeight, 1.2);
    style.opacity = 1.0;
    style.drawBackground = hasBackground;
    style.backgroundOpacity = hasBackground ? 0.6 : 0.0;
    style.drawBorder = hasBackground;
    // The text starts inside the rectangle, moved by one margin and the measured text offset; rect
    // itself keeps the outer corner.
    const QPointF origin(position.x() + offset + m.textOffsetX + margin,
                         position.y() + offset + m.textOffsetY + margin);
    viewport->upsertTextAnnotationActor(QStringLiteral("%1-text-%2").arg(annotationUID, textBoxUID), origin,
                                        textLines, style);
    // Registered after the early return above, so a box that wasn't drawn leaves no rectangle for
    // the viewport.
    utilities::drawing::registerTextBox(viewport->id(), rect);
    return rect;
}

TextBoxRect drawLinkedTextBox(Viewport* viewport, const QString& annotationUID, const QString& textBoxUID,
                              const QList<QString>& textLines, const QPointF& position,
                              const QList<QPointF>& anchorPoints, const DrawLinkedTextBoxOptions& options)
{
    const TextBoxRect rect = drawTextBox(viewport, annotationUID, textBoxUID, textLines, position, options.textBox);
    // The unshifted position serves as reference point: it picks the nearest anchor, and is itself
    // the start when there are no anchors.
    drawLink(viewport, annotationUID, textBoxUID, anchorPoints, position, rect, options.link);
    return rect;
}

} // namespace render::tools::drawing
