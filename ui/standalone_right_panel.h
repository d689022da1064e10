#pragma once

#include "services/models/display_set.h"

#include <QString>
#include <QWidget>

#include <functional>

class StandaloneMeasurementPanelView;

namespace app::standalone::ui {
class StandaloneInfoPanelView;
}

// The right column of the main window. Until its tab bar is built it shows the information tab
// above the measurement panel, at the panel's final width. Every call forwards to the tab that owns
// the operation.
class StandaloneRightPanel : public QWidget {
public:
    static constexpr int kPanelWidth = 288;

    explicit StandaloneRightPanel(QWidget* parent);
    ~StandaloneRightPanel() override;

    void refreshTexts() const;

    void updateInformation(const services::models::DisplaySet& displaySet, const QString& imageId) const;
    void updateInformationEmpty() const;
    void updateSeriesNote(const QString& note, bool editable) const;
    void updateViewDicomTagsCallback(std::function<void()> callback) const;
    void updateSeriesNoteChangedCallback(std::function<void(const QString&)> callback) const;

    // Marks the segmentation whose 3D view is opening; empty clears the mark.
    void updateOpeningSegmentation3D(const QString& segmentationId) const;
    const QString& openingSegmentation3D() const { return openingSegmentation3DId; }

    app::standalone::ui::StandaloneInfoPanelView* infoPanelView() const { return infoView; }
    StandaloneMeasurementPanelView* measurementPanelView() const { return measurementPanel; }

private:
    app::standalone::ui::StandaloneInfoPanelView* infoView = nullptr;
    StandaloneMeasurementPanelView* measurementPanel = nullptr;
    mutable QString openingSegmentation3DId;
};
