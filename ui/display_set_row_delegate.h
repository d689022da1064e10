#pragma once

#include <QIcon>
#include <QImage>
#include <QStyledItemDelegate>

// Paints the series rows of the study tree as dark cards (thumbnail, description, modality badge,
// image count, caching chip, delete control) from the row's data roles, and hit-tests the delete area.
class DisplaySetRowDelegate : public QStyledItemDelegate {
public:
    struct PaintData {
        bool selected = false;
        bool deleteHovered = false;
        bool deleteConfirming = false;
        bool rowHovered = false;
        int cachedProgress = 0;
        int imageCount = 0;
        int topInset = 0;
        int bottomInset = 0;
        QString seriesNumber;
        QString modality;
        QString description; // without bidi controls, painted in descriptionDirection
        Qt::LayoutDirection descriptionDirection = Qt::LeftToRight;
        QImage thumbnail;
    };

    explicit DisplaySetRowDelegate(QObject* parent = nullptr);
    ~DisplaySetRowDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    PaintData buildPaintData(const QModelIndex& index, bool selected) const;
    void paintDisplaySetRow(QPainter* painter, const QRect& rect, const PaintData& data) const;
    bool isDeleteHit(const QModelIndex& index, const QRect& rect, const QPoint& point) const;
    QPixmap buildDragPreviewPixmap(const QModelIndex& index, int width) const;
    int measureDescriptionLineCount(const QString& text, const QFont& font, int width) const;

    // The modality badge and the line beside it (image count and series number) as a row paints
    // them with base as its font: texts and rectangles.
    struct BadgeLine {
        QString badgeText;
        QRect badgeRect;
        QString infoText;
        QRect infoRect;
    };
    static BadgeLine buildBadgeLine(const QRect& rowRect, const PaintData& data, const QFont& base);

    static QRect buildCardRect(const QRect& rowRect, const PaintData& data);
    static QRect buildDeleteRect(const QRect& cardRect);
    static QRect buildDeleteConfirmRect(const QRect& cardRect);

private:
    QIcon trashIcon;
};
