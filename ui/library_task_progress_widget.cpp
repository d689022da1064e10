/*
 * Shows the progress of a running task as a text, a bar and an optional cancel button. The widget
 * starts hidden; each updateProgress call sets the whole state and shows it, and hideProgress
 * takes it away again. A click on the button only calls the stored handler, so the strip stays up
 * until its owner hides it.
 */
#include "ui/library_task_progress_widget.h"

#include "services/language_service.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

LibraryTaskProgressWidget::LibraryTaskProgressWidget(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("libraryTaskProgress"));
    setAttribute(Qt::WA_StyledBackground);
    // The first rule selects by object name, so it has to match the name set above; the others
    // reach the child widgets by type.
    setStyleSheet(QStringLiteral(
        "#libraryTaskProgress { background-color: #1A1E21; border-bottom: 1px solid #2A3036; }"
        "QLabel { color: #D7DCE2; font-size: 12px; background: transparent; }"
        "QProgressBar { background-color: #1F2326; border: 1px solid #2A3036; border-radius: 3px; color: #D7DCE2;"
        " font-size: 11px; text-align: center; min-height: 14px; max-height: 14px; }"
        "QProgressBar::chunk { background-color: #20D7E5; border-radius: 2px; }"
        "QPushButton { background-color: #1F2326; color: #D7DCE2; border: 1px solid #2A3036; border-radius: 3px;"
        " padding: 2px 10px; font-size: 12px; }"
        "QPushButton:hover { border-color: #58F0FF; }"
        "QPushButton:disabled { color: #4E5864; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("libraryTaskProgressText"));
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("libraryTaskProgressBar"));
    bar->setFormat(QStringLiteral("%v / %m"));
    row->addWidget(bar, 1);
    cancel = new QPushButton(this);
    cancel->setObjectName(QStringLiteral("libraryTaskCancelButton"));
    cancel->setCursor(Qt::PointingHandCursor);
    // The handler is looked up at click time, so it can be set or replaced after construction;
    // with none set a click does nothing.
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        if (cancelClicked)
            cancelClicked();
    });
    row->addWidget(cancel, 0);
    layout->addLayout(row);
    refreshTexts();
    hide();
}

void LibraryTaskProgressWidget::updateProgress(const QString& text, int done, int total, bool cancellable)
{
    label->setText(text);
    // A range of 0 to 0 is what makes QProgressBar show its busy animation; a count would mean
    // nothing there, so its text is hidden.
    if (total <= 0) {
        bar->setRange(0, 0);
        bar->setTextVisible(false);
    } else {
        bar->setRange(0, total);
        // QProgressBar::setValue repaints at once, and a window holding OpenGL views composes
        // all of them on every such flush: the bar is only marked for the next paint instead.
        bar->setUpdatesEnabled(false);
        // QProgressBar ignores values outside its range, so 12 of 10 is clamped to 10 instead of
        // leaving the bar at its old value.
        bar->setValue(std::clamp(done, 0, total));
        bar->setUpdatesEnabled(true);
        bar->setTextVisible(true);
    }
    cancel->setVisible(cancellable);
    show();
}

void LibraryTaskProgressWidget::hideProgress()
{
    hide();
}

void LibraryTaskProgressWidget::setCancelClickedHandler(std::function<void()> handler)
{
    cancelClicked = std::move(handler);
}

// Sets the button caption only; the label keeps the text of the last updateProgress call.
void LibraryTaskProgressWidget::refreshTexts()
{
    cancel->setText(services::LanguageService::instance().text(QStringLiteral("left.libraryTask.cancel")));
}
