#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QPen>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QWidget>

class QPainter;
class QPaintEvent;

// Transparent, mouse-transparent widget above a viewport's image on which the annotation
// graphics and brush cursors are painted with QPainter. A retained display list: callers
// insert or replace named items and the overlay repaints itself. Annotation items are
// rewritten in render passes and the ones a pass does not rewrite disappear at its end;
// brush cursors are separate and untouched by passes. Positions are canvas coordinates
// (logical pixels, origin top-left, y down). GUI thread only.
class AnnotationOverlay : public QWidget {
public:
    struct LineItem {
        QPointF start;
        QPointF end;
        QColor color; // alpha ignored: opacity replaces it
        double lineWidth = 1.0;
        double opacity = 1.0;
        bool dashed = false;
    };

    struct PolylineItem {
        QList<QPointF> points; // at least two
        QColor color;
        double lineWidth = 1.0;
        double opacity = 1.0;
        bool closed = false;
        bool dashed = false;
    };

    // Point items and brush cursors: an unfilled circle.
    struct PointItem {
        QPointF center;
        QColor color;
        double radius = 1.0;
        double lineWidth = 1.0;
        double opacity = 1.0;
    };

    struct TextItem {
        QPointF position; // left end of the first line's top
        QList<QString> lines; // at least one
        QColor color;         // text and border
        QColor backgroundColor;
        int fontSize = 1;        // points
        double lineHeight = 1.0; // baseline distance as a multiple of the font height
        double opacity = 1.0;
        bool drawBackground = false;
        double backgroundOpacity = 1.0;
        bool drawBorder = false;
    };

    // Kinds for removeAnnotationItemFromOtherMaps.
    enum ItemKind { LineKind = 1, PolylineKind = 2, PointKind = 3, TextKind = 4 };

    explicit AnnotationOverlay(QWidget* parent);
    ~AnnotationOverlay() override;

    void upsertLine(const QString& id, const QPointF& start, const QPointF& end, const QColor& color,
                    double lineWidth, double opacity, bool dashed);
    void upsertPolyline(const QString& id, const QList<QPointF>& points, const QColor& color, double lineWidth,
                        double opacity, bool closed, bool dashed);
    void upsertPoint(const QString& id, const QPointF& center, const QColor& color, double radius,
                     double lineWidth, double opacity);
    void upsertText(const QString& id, const QPointF& position, const QList<QString>& lines, const QColor& color,
                    const QColor& backgroundColor, int fontSize, double lineHeight, double opacity,
                    bool drawBackground, double backgroundOpacity, bool drawBorder);
    void upsertBrushCursor(const QString& id, const QPointF& center, const QColor& color, double radius,
                           double lineWidth, double opacity);
    void removeBrushCursor(const QString& id);
    // Removes every annotation item and closes an open pass without stale removal.
    void clearAnnotationItems();
    void clearBrushCursorItems();
    // Opens a pass; called again while open, it forgets the marks made so far.
    void beginRenderPass();
    // Closes the pass and drops every annotation item not written during it.
    void endRenderPass();

    void requestRender();
    void markAnnotationItemDrawn(const QString& id);
    void removeAnnotationItemFromOtherMaps(const QString& id, int keptKind);

    bool isRenderPassActive() const { return renderPassActive; }
    const QHash<QString, LineItem>& lines() const { return lineItems; }
    const QHash<QString, PolylineItem>& polylines() const { return polylineItems; }
    const QHash<QString, PointItem>& points() const { return pointItems; }
    const QHash<QString, TextItem>& texts() const { return textItems; }
    const QHash<QString, PointItem>& brushCursors() const { return brushCursorItems; }

    // The colour (opaque yellow when invalid) with its alpha replaced by the clamped opacity.
    static QColor colorWithOpacity(const QColor& color, double opacity);
    // Round-capped, round-joined stroke at least 1 wide; dashed uses the pattern 2, 3.
    static QPen buildPen(const QColor& color, double lineWidth, double opacity, bool dashed);
    static void paintTextItem(QPainter& painter, const TextItem& item);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    template <typename Item>
    void removeStaleItems(QHash<QString, Item>& items);
    // Stores an annotation item's id as written; repaints at once outside a pass.
    void annotationItemWritten(const QString& id);
    // Removes the item of any kind instead of storing a non-finite position.
    void dropAnnotationItem(const QString& id);

    QHash<QString, LineItem> lineItems;
    QHash<QString, PolylineItem> polylineItems;
    QHash<QString, PointItem> pointItems;
    QHash<QString, TextItem> textItems;
    QHash<QString, PointItem> brushCursorItems;
    QSet<QString> drawnItemIds;
    bool renderPassActive = false;
    // Whether the latest repaint asked for draws any item (what the screen shows once it ran).
    bool repaintShowsItems = false;
};
