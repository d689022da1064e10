/*
 * Declares a palette widget, its tool buttons and a brush-size preview. The palette keeps one
 * active tool id and one brush size, while each button keeps its own hovered and selected flags
 * and the preview holds a second copy of the size. Results travel outwards through callbacks: a
 * button has one that takes a string, and the palette has one for a tool id and one for a size.
 */
#pragma once

#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QBoxLayout;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QPainter;
class QPropertyAnimation;
class QSlider;

// The numbers are spelled out, so reordering the enumerators does not change their values.
enum class SegmentationToolPaletteMode : std::int32_t {
    Floating = 0,
    Panel = 1,
};

struct SegmentationToolButtonData {
    QString id;
    QString iconPath;
    QString textKey;
};

// The brush-size preview: a ring and a dot whose radius follows the size; shared by every brush
// size control.
void paintBrushSizePreview(QPainter& painter, const QSize& size, int brushSize);

class BrushSizePreviewWidget : public QWidget {
public:
    explicit BrushSizePreviewWidget(QWidget* parent = nullptr);
    ~BrushSizePreviewWidget() override = default;

    void updateBrushSize(int size);
    int currentBrushSize() const { return brushSize; }
    void refreshTexts();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Starts at 25 like the palette's own brushSize. The two are separate copies, so a new default
    // has to be set in both places.
    int brushSize = 25;
};

class SegmentationToolButton : public QWidget {
public:
    SegmentationToolButton(const SegmentationToolButtonData& data, QWidget* parent);
    ~SegmentationToolButton() override = default;

    QString id() const { return data.id; }
    void updateClickedCallback(std::function<void(const QString&)> callback);
    void updateSelected(bool value);
    bool isSelected() const { return selected; }
    bool isHovered() const { return hovered; }
    const QPixmap& icon() const { return iconPixmap; }
    void refreshTexts();
    void rebuildIcon();
    // Static, so it can tint an icon without a button; colour, size and pixel ratio must therefore
    // all be passed in.
    static QPixmap tintIcon(const QString& path, const QSize& size, const QColor& color, double devicePixelRatio);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool inPanelMode() const;

    SegmentationToolButtonData data;
    bool hovered = false;
    bool selected = false;
    QPixmap iconPixmap;
    // Empty until a callback is installed. Calling an empty std::function throws, so it has to be
    // tested first.
    std::function<void(const QString&)> clickedCallback;
};

// Floating tool bar of the four label-map painting tools with a brush-size control. It shows the
// active tool; clicks and size changes go only to callbacks a host installs.
class SegmentationToolPalette : public QWidget {
public:
    SegmentationToolPalette(SegmentationToolPaletteMode mode, QWidget* parent);
    explicit SegmentationToolPalette(QWidget* parent = nullptr);
    ~SegmentationToolPalette() override = default;

    void updateToolSelectedCallback(std::function<void(const QString&)> callback);
    void updateBrushSizeChangedCallback(std::function<void(int)> callback);
    void updateActiveToolSelection(const QString& toolId);
    // Can be const because the list holds pointers: constness of the palette does not extend to
    // the buttons they point to.
    void refreshToolButtonSelection() const;
    bool containsTool(const QString& toolId) const;
    void updateBrushSize(int size, bool notify);
    void updateAnchorPosition(const QPoint& position);
    void playShowAnimation();
    void refreshTexts() const;

    SegmentationToolPaletteMode paletteMode() const { return mode; }
    // Returns a reference to the member, so its content follows the next change of tool. Copy it
    // to keep the old id.
    const QString& activeTool() const { return activeToolId; }
    int currentBrushSize() const { return brushSize; }
    QPoint anchor() const { return anchorPosition; }
    const QList<SegmentationToolButton*>& buttons() const { return toolButtons; }
    // This getter and the ones below return raw pointers that start as null, so they are usable
    // only once the palette has created the part.
    BrushSizePreviewWidget* preview() const { return brushSizePreview; }
    QSlider* slider() const { return brushSizeSlider; }
    QLabel* valueLabel() const { return brushSizeValueLabel; }
    QGraphicsOpacityEffect* opacity() const { return opacityEffect; }
    QPropertyAnimation* fadeAnimation() const { return opacityAnimation; }
    QPropertyAnimation* dropAnimation() const { return positionAnimation; }

    static const QList<SegmentationToolButtonData>& tools();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void addToolButton(const SegmentationToolButtonData& data);
    void addSeparator();
    void addBrushSizeControl();

    // Has no default value, unlike the members below, so a constructor must set it.
    SegmentationToolPaletteMode mode;
    QBoxLayout* rootLayout = nullptr;
    QHBoxLayout* toolLayout = nullptr;
    QHBoxLayout* brushLayout = nullptr;
    QGraphicsOpacityEffect* opacityEffect = nullptr;
    QPropertyAnimation* opacityAnimation = nullptr;
    QPropertyAnimation* positionAnimation = nullptr;
    QList<SegmentationToolButton*> toolButtons;
    BrushSizePreviewWidget* brushSizePreview = nullptr;
    QSlider* brushSizeSlider = nullptr;
    QLabel* brushSizeValueLabel = nullptr;
    QPoint anchorPosition;
    QString activeToolId;
    int brushSize = 25;
    std::function<void(const QString&)> toolSelectedCallback;
    std::function<void(int)> brushSizeChangedCallback;
};
