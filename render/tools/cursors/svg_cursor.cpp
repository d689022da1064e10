/*
 * Turns a tool name into a mouse cursor by filling an SVG template and rasterising it. A fixed
 * table gives each name its drawing, size, view box and hotspot; getDefinedSVGCursorText wraps the
 * drawing in an svg element and puts the colour in, and getDefinedSVGCursor renders that text to a
 * pixmap. With a pointer, the drawing is moved aside to make room for a small cross at the top
 * left. A name missing from the table gives an empty result at each stage.
 */
#include "render/tools/cursors/svg_cursor.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <algorithm>

namespace render::tools::cursors {

namespace {

// Two strokes of 16 units that cross at (8, 8), which is the hotspot of the 16-pixel entries. With
// the pointer shown, those cursors therefore click at the centre of the cross.
const QString pointerMark = QStringLiteral(R"(<path stroke="{{color}}" d="M8 16L8 0"></path>)"
                                           R"(<path stroke="{{color}}" d="M16 8L0 8"></path>)");

const QString panBody = QStringLiteral(
    R"(<g fill="{{color}}"><path d="M21 14.25H4.5V11.75H21V14.25Z" />)"
    R"(<path d="M14.0215 4.88525L14.0215 21.3853L11.5215 21.3853L11.5215 4.88525L14.0215 4.88525Z" />)"
    R"(<path d="M6.06033 7.80399L-0.000604153 13.0568L6.06033 18.3095L6.06033 7.80399Z" />)"
    R"(<path d="M7.57596 19.8244L12.8287 25.8854L18.0815 19.8244L7.57596 19.8244Z" />)"
    R"(<path d="M19.5959 7.80399L25.6569 13.0568L19.5959 18.3095L19.5959 7.80399Z" />)"
    R"(<path d="M7.57596 6.28934L12.8287 0.228399L18.0815 6.28934L7.57596 6.28934Z" /></g>)");

// Uses one hotspot value for both axes and gives every entry the same pointer mark. The hotspot is
// in pixels of the finished cursor, not in view box units: a 16-pixel icon with 8 has its hotspot
// in the middle, whatever its view box.
SVGCursorDescriptor entry(const char* name, int size, int vbw, int vbh, int hot, QString body)
{
    return SVGCursorDescriptor{QString::fromLatin1(name), std::move(body), size, vbw, vbh, hot, hot, pointerMark};
}

// Built on the first call and constant afterwards. The entries copy pointerMark and panBody, which
// are set up during static initialisation, so the first call has to come after that.
const QHash<QString, SVGCursorDescriptor>& cursorTable()
{
    static const QHash<QString, SVGCursorDescriptor> table = [] {
        QHash<QString, SVGCursorDescriptor> t;
        auto add = [&t](SVGCursorDescriptor d) { t.insert(d.cursorName, std::move(d)); };
        add(entry("Pan", 16, 26, 26, 8, panBody));
        add(entry("Angle", 16, 1792, 1792, 8,
                  QStringLiteral(R"(<path fill="{{color}}" d="M1203 544q0 13-10 23l-393 393 393 393q10 10 10 23t-10 23l-50 50q-10 10-23 10t-23-10l-466-466q-10-10-10-23t10-23l466-466q10-10 23-10t23 10l50 50q10 10 10 23z" />)")));
        add(entry("ArrowAnnotate", 16, 24, 24, 8,
                  QStringLiteral(R"(<g id="arrowAnnotate-group" fill="none" stroke-width="1" stroke="{{color}}" stroke-linecap="round" stroke-linejoin="round">)"
                                 R"(<path id="arrowAnnotate-arrow" d="M23,7 l-15,15 M7,17 l0,6 6,0" stroke-width="2" /></g>)")));
        add(entry("Length", 16, 24, 24, 8,
                  QStringLiteral(R"(<g id="length-group" fill="none" stroke-width="1" stroke="{{color}}" stroke-linecap="round" stroke-linejoin="round">)"
                                 R"(<path id="length-dashes" d="m22.5,6 -16.5,16.5" stroke-width="3" stroke-dasharray="0.6666,5" /></g>)")));
        add(entry("Brush", 16, 26, 26, 8,
                  QStringLiteral(R"(<g fill="none" stroke="{{color}}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)"
                                 R"(<path d="M18 3L22 7L9 20H5V16L18 3Z" /><path d="M15 6L19 10" /><path d="M4 24C7 22 10 22 13 24" /></g>)")));
        // Shares the drawing of Pan but is 24 pixels wide, so its hotspot moves to 12 to stay in
        // the middle.
        add(entry("CrosshairsDrag", 24, 26, 26, 12, panBody));
        add(entry("Zoom", 16, 26, 26, 8,
                  QStringLiteral(R"(<path fill="{{color}}" d="M11.75 8H13.25V17H11.75Z" />)"
                                 R"(<path fill="{{color}}" d="M8 11.75H17V13.25H8Z" />)"
                                 R"(<path fill="{{color}}" fill-rule="evenodd" d="M12 1A11.5 11.5 0 1 1 11.99 1ZM12 3.5A9 9 0 1 0 12.01 3.5Z" />)"
                                 R"(<path fill="{{color}}" d="M18.3 20.2L20.2 18.3L25 23.1L23.1 25Z" />)")));
        add(entry("WindowLevel", 16, 18, 18, 8,
                  QStringLiteral(R"(<path fill="{{color}}" d="M14.5,3.5 a1 1 0 0 1 -11,11 Z" stroke="none" opacity="0.8" />)"
                                 R"(<circle cx="9" cy="9" r="8" fill="none" stroke-width="2" stroke="{{color}}" />)")));
        add(entry("Bidirectional", 16, 48, 48, 8,
                  QStringLiteral(R"(<g fill="{{color}}" stroke="{{color}}" stroke-width="3">)"
                                 R"(<line x1="27.63" y1="3.21" x2="3.12" y2="28.81" />)"
                                 R"(<line x1="27.63" y1="15.75" x2="15.27" y2="4.43" />)"
                                 R"(<circle cx="15.27" cy="4.28" r="1.24" /><circle cx="27.63" cy="3.19" r="1.24" />)"
                                 R"(<circle cx="27.63" cy="15.75" r="1.24" /><circle cx="3.49" cy="28.44" r="1.24" /></g>)")));
        add(entry("RectangleROI", 16, 1792, 1792, 8,
                  QStringLiteral(R"(<path fill="{{color}}" fill-rule="evenodd" d="M416 160H1376Q1632 160 1632 416V1376Q1632 1632 1376 1632H416Q160 1632 160 1376V416Q160 160 416 160ZM448 352Q352 352 352 448V1344Q352 1440 448 1440H1344Q1440 1440 1440 1344V448Q1440 352 1344 352Z" />)")));
        add(entry("SphereBrush", 16, 28, 28, 8,
                  QStringLiteral(R"(<g fill="none" stroke="{{color}}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)"
                                 R"(<circle cx="13" cy="13" r="9" /><path d="M4 13H22" /><path d="M13 4C16 7 16 19 13 22" />)"
                                 R"(<path d="M13 4C10 7 10 19 13 22" /><path d="M18 20L23 25" /></g>)")));
        add(entry("CircleROI", 16, 32, 32, 8,
                  QStringLiteral(R"(<circle stroke="{{color}}" fill="none" stroke-width="3" cx="16" cy="16" r="14" />)")));
        add(entry("EllipticalROI", 16, 32, 32, 8,
                  QStringLiteral(R"(<path stroke="{{color}}" fill="none" stroke-width="3" d="M1.26 15.765A14.74 9.465 0 1 0 30.74 15.765A14.74 9.465 0 1 0 1.26 15.765Z" />)")));
        return t;
    }();
    return table;
}

QString formatSvgTemplate(QString text, const QColor& colour)
{
    // The colour goes in as #rrggbb, so the alpha of the given colour has no effect on the cursor.
    text.replace(QStringLiteral("{{color}}"), colour.name());
    text.replace(QStringLiteral("{{pointerStrokeWidth}}"), QStringLiteral("1"));
    return text;
}

} // namespace

// Looks the name up exactly, including case, and returns a copy that the caller may change without
// touching the table.
std::optional<SVGCursorDescriptor> getDefinedSVGCursorDescriptor(const QString& name)
{
    const auto found = cursorTable().constFind(name);
    if (found == cursorTable().constEnd())
        return std::nullopt;
    return found.value();
}

std::optional<QString> getDefinedSVGCursorText(const QString& name, bool withPointer, const QColor& colour)
{
    const auto descriptor = getDefinedSVGCursorDescriptor(name);
    if (!descriptor)
        return std::nullopt;
    const QString open = QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" data-icon="cursor" role="img" )");
    QString text;
    if (!withPointer) {
        // The view box does the scaling here: a 26 by 26 drawing is fitted into 16 by 16 pixels.
        // The body is filled in last, so a percent sign in it can't be taken for a place marker by
        // a later arg call.
        text = (open + QStringLiteral(R"(width="%1" height="%1" viewBox="0 0 %2 %3">%4</svg>)"))
                   .arg(descriptor->size)
                   .arg(descriptor->viewBoxWidth)
                   .arg(descriptor->viewBoxHeight)
                   .arg(descriptor->svgBody);
    } else {
        const int larger = std::max(descriptor->viewBoxWidth, descriptor->viewBoxHeight);
        // The larger side sets one scale for both axes, so the drawing keeps its proportions and
        // fits the icon square. Pan gives 16 / 26, about 0.615, and a 1792-unit drawing gives
        // about 0.0089. A view box without a positive side skips the division by zero.
        const double scale = larger > 0 ? double(descriptor->size) / larger : double(descriptor->size) / 1.0;
        // The pointer mark fills the top-left 16 pixels and the icon sits below and to the right.
        const int canvas = 16 + descriptor->size;
        // This view box has the same size as the canvas, so one unit is one pixel and the pointer
        // mark is drawn unscaled. A 16-pixel icon gives a 32 by 32 canvas with the icon in the
        // lower right quarter. Each arg call fills the lowest marker still left, so the order of
        // the calls must follow the numbers.
        text = (open + QStringLiteral(R"(width="%1" height="%1" viewBox="0 0 %1 %1"><g stroke-width="%2">%3</g>)"
                                      R"svg(<g transform="translate(16, 16) scale(%4)">%5</g></svg>)svg"))
                   .arg(canvas)
                   .arg(1)
                   .arg(descriptor->pointerMarkBody)
                   .arg(scale)
                   .arg(descriptor->svgBody);
    }
    // The colour is replaced after the bodies are in place, because the placeholders sit inside
    // the icon and the pointer mark.
    return formatSvgTemplate(text, colour);
}

std::optional<QCursor> getDefinedSVGCursor(const QString& name, bool withPointer, const QColor& colour)
{
    // The descriptor is needed next to the text for the hotspot and the fallback size, which the
    // SVG text does not carry.
    const auto descriptor = getDefinedSVGCursorDescriptor(name);
    const auto text = getDefinedSVGCursorText(name, withPointer, colour);
    if (!descriptor || !text)
        return std::nullopt;
    QSvgRenderer renderer(text->toUtf8());
    if (!renderer.isValid())
        return std::nullopt;
    // Comes from the width and height written into the text: 16 by 16 for a plain 16-pixel icon,
    // 32 by 32 with the pointer.
    QSize size = renderer.defaultSize();
    if (size.width() < 0 || size.height() < 0)
        size = QSize(descriptor->size, descriptor->size);
    QPixmap pixmap(size);
    // At a ratio of 1 the hotspot numbers and the pixmap's pixels use the same scale.
    pixmap.setDevicePixelRatio(1.0);
    // A new pixmap has undefined content, and whatever the SVG leaves unpainted must stay
    // see-through.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    // Painting must be finished before the pixmap is handed to the cursor, as a pixmap should not
    // be copied while a painter is active on it.
    painter.end();
    return QCursor(pixmap, descriptor->hotspotX, descriptor->hotspotY);
}

} // namespace render::tools::cursors
