#pragma once

#include "services/models/display_set.h"
#include "services/models/measurement_models.h"
#include "ui/segmentation_list_delegate.h"

#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>

class QStackedLayout;
class StandaloneMeasurementPanelView;
class StandaloneSegmentationPanelView;

namespace app::standalone::ui {
class StandaloneInfoPanelView;
}

// The painted tab bar of the right panel: three captions, the selected one in the accent colour
// with a two-pixel indicator under it. A click on another tab reports its index.
class StandaloneRightPanelTabs : public QWidget {
public:
    explicit StandaloneRightPanelTabs(QWidget* parent);

    void updateTabChangedCallback(std::function<void(int)> callback);
    // Never reports: the caller has already switched.
    void updateSelectedTab(int index);
    QRect tabRect(int index) const;
    int tabIndexAt(const QPoint& point) const;
    void refreshTexts();
    int selectedTab() const { return selectedIndex; }
    const QList<QString>& captions() const { return tabTexts; }
    // The font captions are painted in, the width a caption may take in its tab, and whether the
    // caption is cut to it (then its tool tip shows it whole).
    QFont captionFont() const;
    int captionSpace(int index) const;
    bool captionElided(int index) const;

protected:
    bool event(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QString> tabTexts;
    int selectedIndex = 0;
    std::function<void(int)> tabChangedCallback;
};

// A plain view with one centred message, for a tab whose view does not exist.
class StandalonePlaceholderPanelView : public QWidget {
public:
    StandalonePlaceholderPanelView(const QString& text, QWidget* parent);
};

// The right column of the main window: the information, measurement and segmentation views behind
// a painted tab bar. The controller reaches the views only through this panel, which forwards
// every update and callback to the view that owns it and decides nothing itself.
class StandaloneRightPanel : public QWidget {
public:
    static constexpr int kPanelWidth = 288;
    static constexpr int kInfoTab = 0;
    static constexpr int kMeasurementTab = 1;
    static constexpr int kSegmentationTab = 2;

    explicit StandaloneRightPanel(QWidget* parent);
    ~StandaloneRightPanel() override;

    void refreshTexts() const;

    void updateInformation(const services::models::DisplaySet& displaySet, const QString& imageId) const;
    void updateInformationEmpty() const;
    void updateSeriesNote(const QString& note, bool editable) const;
    void updateViewDicomTagsCallback(std::function<void()> callback) const;
    void updateSeriesNoteChangedCallback(std::function<void(const QString&)> callback) const;

    void updateMeasurements(const standalone::services::models::MeasurementListData& list) const;
    void updateMeasurementNoteChangedCallback(std::function<void(const QString&, const QString&)> callback) const;
    void updateMeasurementSelectedCallback(std::function<void(const QString&)> callback) const;
    void updateMeasurementDeleteRequestedCallback(std::function<void(const QString&)> callback) const;

    void updateSegmentations(const services::models::SegmentationListData& data) const;
    void updateSegmentationImporting(bool active, const QString& message) const;
    void updateSegmentationProcessing(bool active, const QString& title, const QString& message) const;
    // Marks the segmentation whose 3D view is opening; empty clears the mark.
    void updateOpeningSegmentation3D(const QString& segmentationId) const;
    const QString& openingSegmentation3D() const { return openingSegmentation3DId; }
    void updateCreateSegmentationCallback(std::function<void()> callback) const;
    void updateImportSegmentationCallback(std::function<void()> callback) const;
    void updateAiSegmentationCallback(std::function<void()> callback) const;
    void updateApplySegmentationCallback(std::function<void(const QString&)> callback) const;
    void updateExportSegmentationCallback(std::function<void(const QString&)> callback) const;
    void updateShowSegmentation3DCallback(std::function<void(const QString&)> callback) const;
    void updateDeleteSegmentationCallback(std::function<void(const QString&)> callback) const;
    void updateAddSegmentCallback(std::function<void(const QString&)> callback) const;
    void updateSelectSegmentCallback(std::function<void(const QString&, int)> callback) const;
    void updateRenameSegmentationCallback(std::function<void(const QString&, const QString&)> callback) const;
    void updateRenameSegmentCallback(std::function<void(const QString&, int, const QString&)> callback) const;
    void updateDeleteSegmentCallback(std::function<void(const QString&, int)> callback) const;
    void updateSegmentVisibilityCallback(std::function<void(const QString&, int, bool)> callback) const;

    void selectTab(int index) const;
    void selectMeasurementTab() const;
    void selectSegmentationTab() const;
    int currentTab() const;

    StandaloneRightPanelTabs* tabs() const { return tabBar; }
    app::standalone::ui::StandaloneInfoPanelView* infoPanelView() const { return infoView; }
    StandaloneMeasurementPanelView* measurementPanelView() const { return measurementView; }
    StandaloneSegmentationPanelView* segmentationPanelView() const { return segmentationView; }

private:
    void setupUi();
    void showTab(int index) const;

    StandaloneRightPanelTabs* tabBar = nullptr;
    QStackedLayout* stackedLayout = nullptr;
    app::standalone::ui::StandaloneInfoPanelView* infoView = nullptr;
    StandaloneMeasurementPanelView* measurementView = nullptr;
    StandaloneSegmentationPanelView* segmentationView = nullptr;
    mutable QString openingSegmentation3DId;
};
