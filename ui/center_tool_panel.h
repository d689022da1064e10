#pragma once

#include <QHash>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QVBoxLayout;

// 0 hides the panel; any other value shows it.
enum class CenterToolPanelMode : std::int32_t {
    Hidden = 0,
    Visible = 1,
};

// Narrow tool strip at the right of the centre view: measurement tools, segmentation brushes and,
// while a brush or eraser is active, the brush size. Reports clicks; never switches tools itself.
class CenterToolPanel : public QWidget {
public:
    explicit CenterToolPanel(QWidget* parent = nullptr);
    ~CenterToolPanel() override;

    void updateMode(CenterToolPanelMode mode);
    CenterToolPanelMode currentMode() const { return mode; }
    void updateMeasurementToolSelectedCallback(std::function<void(const QString&)> callback);
    void updateSegmentationToolSelectedCallback(std::function<void(const QString&)> callback);
    void updateSegmentationBrushSizeChangedCallback(std::function<void(int)> callback);
    void updateActiveToolSelection(const QString& toolId) const;
    void refreshTexts() const;
    void refreshBrushSizeTooltips() const;

    void addToolListView(QVBoxLayout* layout);
    void addMeasurementToolButtons(QVBoxLayout* layout, QWidget* parent);
    void addSegmentationToolButtons(QVBoxLayout* layout, QWidget* parent);

    // The brush size the slider gives for a pointer at y on a track of the given height.
    static int brushSizeForPosition(double y, int height);
    // Radius of the preview dot for a brush size.
    static int brushPreviewRadius(int size);

    QWidget* buttonForTool(const QString& toolId) const;
    // Whether the tool's button shows it as the chosen tool.
    bool isToolShownActive(const QString& toolId) const;
    QWidget* brushSection() const { return brushSectionWidget; }
    QWidget* brushSlider() const { return brushSliderWidget; }
    QLabel* brushSizeText() const { return brushSizeLabel; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CenterToolPanelMode mode = CenterToolPanelMode::Hidden;
    QHash<QString, QWidget*> measurementButtons;
    QHash<QString, QWidget*> segmentationButtons;
    QWidget* brushSectionWidget = nullptr;
    QWidget* brushPreviewWidget = nullptr;
    QWidget* brushSliderWidget = nullptr;
    QLabel* brushSizeLabel = nullptr;
    std::function<void(const QString&)> measurementToolSelected;
    std::function<void(const QString&)> segmentationToolSelected;
    std::function<void(int)> segmentationBrushSizeChanged;
};
