#include "ui/standalone_right_panel.h"

#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_measurement_panel_view.h"

#include <QVBoxLayout>

StandaloneRightPanel::StandaloneRightPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("standaloneRightPanel"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#standaloneRightPanel { background-color: #1A1E21; }"));
    setFixedWidth(kPanelWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    infoView = new app::standalone::ui::StandaloneInfoPanelView(this);
    measurementPanel = new StandaloneMeasurementPanelView(this);
    layout->addWidget(infoView, 1);
    layout->addWidget(measurementPanel, 1);
}

StandaloneRightPanel::~StandaloneRightPanel() = default;

void StandaloneRightPanel::refreshTexts() const
{
    if (infoView)
        infoView->refreshTexts();
    if (measurementPanel)
        measurementPanel->refreshTexts();
}

void StandaloneRightPanel::updateInformation(const services::models::DisplaySet& displaySet,
                                             const QString& imageId) const
{
    if (infoView)
        infoView->updateInformation(displaySet, imageId);
}

void StandaloneRightPanel::updateInformationEmpty() const
{
    if (infoView)
        infoView->updateInformationEmpty();
}

void StandaloneRightPanel::updateSeriesNote(const QString& note, bool editable) const
{
    if (infoView)
        infoView->updateSeriesNote(note, editable);
}

void StandaloneRightPanel::updateViewDicomTagsCallback(std::function<void()> callback) const
{
    if (infoView)
        infoView->updateViewDicomTagsCallback(std::move(callback));
}

void StandaloneRightPanel::updateSeriesNoteChangedCallback(std::function<void(const QString&)> callback) const
{
    if (infoView)
        infoView->updateSeriesNoteChangedCallback(std::move(callback));
}

void StandaloneRightPanel::updateOpeningSegmentation3D(const QString& segmentationId) const
{
    // The segmentation panel's cards show the mark once the panel has its segmentation tab.
    openingSegmentation3DId = segmentationId;
}
