#pragma once

#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QVariant>

// Text measurement, automatic placement and the per-viewport registry of the text boxes drawn
// in the current annotation pass. Canvas pixels, origin top-left, y down. GUI thread only.
namespace render::tools::utilities::drawing {

struct TextBoxRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

struct TextBoxSizeOptions {
    QVariant fontSize;
    QVariant lineHeight;
    double paddingX = 0.0;
    double paddingY = 0.0;
};

struct TextBoxMetrics {
    double width = 0.0;  // including padding
    double height = 0.0; // including padding
    double textOffsetX = 0.0;
    double textOffsetY = 0.0; // from the box top to the text origin
};

// The value as a number when it converts, else the fallback (no sign check).
double textBoxDoubleValue(const QVariant& value, double fallback);
// A positive integer, else the first run of digits in the text ("14px" gives 14), else the fallback.
int textBoxFontSize(const QVariant& value, int fallback);
TextBoxMetrics measureTextBoxMetrics(const QList<QString>& lines, const TextBoxSizeOptions& options);
QSizeF measureTextBoxSize(const QList<QString>& lines, const TextBoxSizeOptions& options);

void registerTextBox(const QString& viewportId, const TextBoxRect& rect);
QList<TextBoxRect> getRegisteredTextBoxes(const QString& viewportId);
void clearTextBoxRegistry(const QString& viewportId);

// Where to put a text box beside the anchors so that it stays on the canvas and clear of
// the boxes registered for the viewport; (0, 0) without anchors.
QPointF getTextBoxCoordsCanvas(const QList<QPointF>& anchorPoints, const QSizeF& canvasSize,
                               const QList<QString>& textLines, const QString& viewportId);

} // namespace render::tools::utilities::drawing
