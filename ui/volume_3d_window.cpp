/*
 * Wraps one Volume3DViewportWidget as the central widget of a top-level window and passes volume
 * requests and language changes on to it.
 */
#include "ui/volume_3d_window.h"

#include "services/language_service.h"
#include "ui/tool_tip_look.h"
#include "ui/volume_3d_viewport_widget.h"

Volume3DWindow::Volume3DWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowFlag(Qt::Window, true);
    // Only sets the title here, as viewWidget is still null; the view reads its own texts when it
    // is built.
    refreshTexts();
    resize(960, 760);
    setStyleSheet(QStringLiteral("QMainWindow {  background-color: #111418;}") + standalone::ui::toolTipStyleSheet());
    viewWidget = new Volume3DViewportWidget(this);
    setCentralWidget(viewWidget);
}

Volume3DWindow::~Volume3DWindow() = default;

void Volume3DWindow::refreshTexts()
{
    setWindowTitle(services::LanguageService::instance().text(QStringLiteral("window.volume3d.title")));
    if (viewWidget)
        viewWidget->refreshTexts();
}

void Volume3DWindow::updateVolumeData(const QString& seriesId, const QList<QString>& imageIds) const
{
    if (viewWidget)
        viewWidget->updateVolumeData(seriesId, imageIds);
}
