/*
 * Measures text blocks by their visible ink and finds a free place for them beside a set of anchor
 * points. Placement reads a per-viewport list of rectangles that registerTextBox fills and
 * clearTextBoxRegistry empties. A box therefore avoids just those registered before it, and the
 * list has to be cleared between passes or old boxes would keep pushing new ones away. Placement
 * does not register its result; that is a separate call.
 */
#include "render/tools/utilities/drawing/text_box.h"

#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace render::tools::utilities::drawing {

namespace {

QHash<QString, QList<TextBoxRect>>& textBoxOverlapRegistry()
{
    static QHash<QString, QList<TextBoxRect>> registry;
    return registry;
}

constexpr double kOverlapMargin = 3.0;
constexpr double kCanvasMargin = 4.0;
// Has to stay larger than kOverlapMargin: a box moved to exactly that margin from another still
// counts as overlapping it, and the search would stop making progress.
constexpr double kBoxGap = 6.0;
constexpr int kMaxMoves = 30;

bool overlaps(double x, double y, double w, double h, const TextBoxRect& b)
{
    return b.x + b.width + kOverlapMargin >= x && x + w >= b.x - kOverlapMargin
        && b.y + b.height + kOverlapMargin >= y && y + h >= b.y - kOverlapMargin;
}

// Gives the earliest registered hit, not the nearest. The pointer refers into the list, so the
// list must outlive it unchanged.
const TextBoxRect* firstOverlap(double x, double y, double w, double h, const QList<TextBoxRect>& boxes)
{
    for (const TextBoxRect& box : boxes) {
        if (overlaps(x, y, w, h, box))
            return &box;
    }
    return nullptr;
}

} // namespace

double textBoxDoubleValue(const QVariant& value, double fallback)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? number : fallback;
}

int textBoxFontSize(const QVariant& value, int fallback)
{
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok && number > 0)
        return number;
    // Reached by text such as "14px" and by integers not above zero; the sign is no digit, so -5
    // gives 5.
    static const QRegularExpression digits(QStringLiteral(R"((\d+))"));
    const QRegularExpressionMatch match = digits.match(value.toString());
    if (match.hasMatch()) {
        const int found = match.captured(1).toInt(&ok);
        return ok ? found : 0;
    }
    return fallback;
}

TextBoxMetrics measureTextBoxMetrics(const QList<QString>& lines, const TextBoxSizeOptions& options)
{
    QFont font;
    font.setPointSize(textBoxFontSize(options.fontSize, 14));
    const QFontMetricsF metrics(font);
    const double advance = metrics.height() * textBoxDoubleValue(options.lineHeight, 1.2);
    const double ascent = metrics.ascent();

    double blockWidth = 0.0;
    double top = std::numeric_limits<double>::infinity();
    double bottom = -std::numeric_limits<double>::infinity();
    bool hasInk = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRectF r = metrics.tightBoundingRect(lines.at(i));
        blockWidth = std::max(blockWidth, r.width());
        if (r.width() > 0.0 && r.height() > 0.0) {
            // The bounding rectangle is relative to the baseline, so r.y() is negative for ink
            // above it. With advance 24, ascent 16 and r.y() = -11, the second line's ink starts
            // at 24 + 16 - 11 = 29.
            const double lineTop = double(i) * advance + ascent + r.y();
            top = std::min(top, lineTop);
            bottom = std::max(bottom, lineTop + r.height());
            hasInk = true;
        }
    }
    double height = 0.0;
    if (hasInk) {
        height = bottom - top;
    } else {
        // Blank text still gets a height, one advance per line and at least one: three blank lines
        // at advance 24 give 72.
        height = double(std::max<qsizetype>(lines.size(), 1)) * advance;
        top = 0.0;
    }
    TextBoxMetrics result;
    result.width = blockWidth + 2.0 * options.paddingX;
    result.height = height + 2.0 * options.paddingY;
    result.textOffsetX = options.paddingX;
    // Moves the text so that its topmost ink, not the font's ascent line, sits at the padding: top
    // 5 with padding 2 gives -3.
    result.textOffsetY = options.paddingY - top;
    return result;
}

QSizeF measureTextBoxSize(const QList<QString>& lines, const TextBoxSizeOptions& options)
{
    const TextBoxMetrics metrics = measureTextBoxMetrics(lines, options);
    return {metrics.width, metrics.height};
}

void registerTextBox(const QString& viewportId, const TextBoxRect& rect)
{
    if (viewportId.isEmpty())
        return;
    textBoxOverlapRegistry()[viewportId].append(rect);
}

QList<TextBoxRect> getRegisteredTextBoxes(const QString& viewportId)
{
    // value() returns a copy and adds no entry for an unknown viewport.
    return textBoxOverlapRegistry().value(viewportId);
}

void clearTextBoxRegistry(const QString& viewportId)
{
    if (viewportId.isEmpty())
        return;
    textBoxOverlapRegistry()[viewportId] = QList<TextBoxRect>();
}

// Prefers the right side of the anchors, then the left, centred on their vertical middle. From
// there x is fixed and the box moves down past registered boxes, then up. If neither direction
// finds room, the first candidate is returned although it overlaps.
QPointF getTextBoxCoordsCanvas(const QList<QPointF>& anchorPoints, const QSizeF& canvasSize,
                               const QList<QString>& textLines, const QString& viewportId)
{
    if (anchorPoints.isEmpty())
        return {0.0, 0.0};
    QPointF leftmost = anchorPoints.first();
    QPointF rightmost = leftmost;
    QPointF topmost = leftmost;
    QPointF bottommost = leftmost;
    for (const QPointF& p : anchorPoints) {
        if (p.x() < leftmost.x())
            leftmost = p;
        if (p.x() > rightmost.x())
            rightmost = p;
        if (p.y() < topmost.y())
            topmost = p;
        if (p.y() > bottommost.y())
            bottommost = p;
    }
    const double midY = (topmost.y() + bottommost.y()) / 2.0;
    const double W = canvasSize.width();
    const double H = canvasSize.height();
    // Written as negated comparisons so that a NaN size is caught too.
    if (!(W > 0.0) || !(H > 0.0))
        return {rightmost.x(), midY};

    // Measured as the default style, whatever the box is later drawn with.
    const QSizeF text = measureTextBoxSize(textLines, {QStringLiteral("14px"), 1.2, 0.0, 0.0});
    const double bw = text.width() + 50.0;
    const double bh = text.height() + 50.0;

    // With W = 800 and bw = 150, a rightmost anchor at 700 would end at 850, past 796, so the box
    // goes left of the leftmost anchor.
    double x = rightmost.x() + bw > W - kCanvasMargin ? leftmost.x() - bw : rightmost.x();
    double y = midY - bh / 2.0;
    // The outer max wins when the box is larger than the canvas, which pins it to the left and top
    // margin.
    x = std::max(kCanvasMargin, std::min(x, W - kCanvasMargin - bw));
    y = std::max(kCanvasMargin, std::min(y, H - kCanvasMargin - bh));
    const QPointF candidate(x, y);

    const QList<TextBoxRect> boxes = getRegisteredTextBoxes(viewportId);
    if (boxes.isEmpty() || !firstOverlap(x, y, bw, bh, boxes))
        return candidate;

    const auto clampedY = [&](double value) { return std::max(kCanvasMargin, std::min(value, H - kCanvasMargin - bh)); };

    // Downward first.
    double down = candidate.y();
    bool downFailed = false;
    // Each move jumps just below the box that was hit, which may land on another, hence the new
    // test each round. A hit at y = 100 with height 40 gives 146.
    for (int move = 0; move < kMaxMoves; ++move) {
        const TextBoxRect* hit = firstOverlap(x, down, bw, bh, boxes);
        if (!hit)
            break;
        down = hit->y + hit->height + kBoxGap;
        if (down + bh > H - kCanvasMargin) {
            downFailed = true;
            break;
        }
    }
    // Tested again because the loop may also end by running out of moves.
    if (!downFailed && !firstOverlap(x, down, bw, bh, boxes))
        return {x, clampedY(down)};

    // Starts again from the candidate, not from where the downward search ended.
    double up = candidate.y();
    for (int move = 0; move < kMaxMoves; ++move) {
        const TextBoxRect* hit = firstOverlap(x, up, bw, bh, boxes);
        if (!hit)
            break;
        up = hit->y - bh - kBoxGap;
        if (up < kCanvasMargin)
            return candidate;
    }
    if (!firstOverlap(x, up, bw, bh, boxes))
        return {x, clampedY(up)};
    return candidate;
}

} // namespace render::tools::utilities::drawing
