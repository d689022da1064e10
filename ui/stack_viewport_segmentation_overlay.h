#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;

// Bottom-right block of a cell: the segmentation shown, with a clear button, and the pointer
// readout (position and value lines, each allowed or not by the cell). Hidden when empty.
class StackViewportSegmentationOverlay : public QWidget {
public:
    explicit StackViewportSegmentationOverlay(QWidget* parent);
    ~StackViewportSegmentationOverlay() override;

    void update(const QString& name);
    void updateReadout(const QString& positionText, const QString& valueText);
    void updateReadoutVisibility(bool positionVisible, bool valueVisible);
    void updateInverted(bool value);
    void updateClearClickedCallback(std::function<void()> callback);
    void updateClearButtonHoverChangedCallback(std::function<void(bool)> callback);
    void updateClearButtonHovered(bool hovered);
    void refreshTexts() const;

    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void refreshContent();
    void applyTextStyle();

    QLabel* segmentationNameLabel = nullptr;
    QLabel* positionReadoutLabel = nullptr;
    QLabel* valueReadoutLabel = nullptr;
    QToolButton* clearButton = nullptr;
    QString segmentationName;
    QString positionReadoutText;
    QString valueReadoutText;
    bool positionReadoutVisible = true;
    bool valueReadoutVisible = true;
    bool inverted = false;
    bool clearButtonHovered = false;
    std::function<void()> clearClickedCallback;
    std::function<void(bool)> clearButtonHoverChangedCallback;
};
