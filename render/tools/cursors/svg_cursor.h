#pragma once

#include <QColor>
#include <QCursor>
#include <QString>

#include <optional>

// Tool cursors drawn from SVG text and tinted at creation.
namespace render::tools::cursors {

struct SVGCursorDescriptor {
    QString cursorName;
    QString svgBody; // with the colour placeholder "{{color}}"
    int size = 16;
    int viewBoxWidth = 16;
    int viewBoxHeight = 16;
    int hotspotX = 8;
    int hotspotY = 8;
    QString pointerMarkBody;
};

std::optional<SVGCursorDescriptor> getDefinedSVGCursorDescriptor(const QString& name);
// The SVG text a cursor is drawn from; none for an unknown name.
std::optional<QString> getDefinedSVGCursorText(const QString& name, bool withPointer, const QColor& colour);
// None when the name has no cursor or its SVG does not parse. Built anew on every call.
std::optional<QCursor> getDefinedSVGCursor(const QString& name, bool withPointer, const QColor& colour);

} // namespace render::tools::cursors
