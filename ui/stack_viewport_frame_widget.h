#pragma once

#include <QWidget>

// A grid cell's rounded dark panel. The viewport placed inside covers it whole, so the outline
// and the rounded corners are drawn by a border overlay above the viewport that lets every mouse
// event through. GUI thread only.
class StackViewportFrameWidget : public QWidget {
public:
    explicit StackViewportFrameWidget(QWidget* parent);
    ~StackViewportFrameWidget() override;

    // The new look is on screen when this returns (the overlay repaints at once).
    void updateSelected(bool selected);
    void updateBorderVisible(bool visible);
    void raiseBorderOverlay() const;
    void updateBorderOverlayGeometry() const;

    bool isSelected() const { return selected; }
    QWidget* borderOverlayWidget() const { return borderOverlay; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool selected = false;
    bool borderVisible = true;
    QWidget* borderOverlay = nullptr; // child widget
};
