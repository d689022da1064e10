#pragma once

#include <QVariant>

#include <array>

// Loosely typed style options of the drawing primitives. Each field may hold a number, a
// numeric text, a colour text or nothing; unreadable values fall back to the defaults.
namespace render::tools::drawing {

struct DrawLineOptions {
    QVariant color;     // default yellow
    QVariant width;     // used when lineWidth holds nothing; default 1
    QVariant lineWidth; // wins over width whenever it holds a value
    QVariant lineDash;  // dashed when its text is non-empty
    QVariant shadow;    // carried for callers
    QVariant opacity;   // default 1
};

struct DrawPolylineOptions {
    QVariant color;
    QVariant width;
    QVariant lineWidth;
    QVariant opacity;
    bool closePath = false;
    QVariant lineDash;
};

struct DrawHandleOptions {
    QVariant color;        // default green
    QVariant handleRadius; // default 6
    QVariant width;        // outline; default 2
    QVariant lineWidth;
    QVariant fill; // carried
    QVariant type; // exactly "rect" gives a square
    QVariant opacity;
};

struct DrawArrowOptions {
    QVariant color;
    QVariant width;
    QVariant lineWidth;
    QVariant opacity;
    QVariant lineDash;
    QVariant headLength; // default 14
};

// Colour text ("rgb(r, g, b)", "rgba(...)" with the alpha ignored, or anything
// QColor::fromString reads) as red, green, blue in 0..1 (rgb channels unclamped); the
// fallback when unreadable.
std::array<double, 3> toRgbArray(const QVariant& color, const std::array<double, 3>& fallback);
// The value as a number when it converts and is above 0, else the fallback.
double positiveNumberOr(const QVariant& value, double fallback);
// lineWidth when it holds anything, else width; then the positive-number rule.
double lineWidthOf(const QVariant& lineWidth, const QVariant& width, double fallback);
// True when the value holds something whose text form is non-empty.
bool isDashed(const QVariant& lineDash);

} // namespace render::tools::drawing
