#pragma once

// The controller's dialogs answered by a test: its messages and questions recorded as
// "title | message", its questions answered with a chosen answer, its save dialogs with a chosen
// path; and lookups tests of the controller share.

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "services/models/display_set.h"
#include "ui/standalone_dicom_tag_dialog.h"

#include <QApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace velmora::test {

struct ControllerDialogs {
    QStringList messages;
    QList<app::standalone::ui::StandaloneMessageDialogType> kinds; // one per message
    QString savePath; // the answer of every save dialog; empty cancels
    QStringList proposed;
    QStringList filters; // one per save dialog
    QStringList confirmations; // "title | message" of every question asked
    bool answer = true;        // the answer to every question

    ControllerDialogs()
    {
        app::standalone::controllers::StandaloneDialogSeam seam;
        seam.showMessage = [this](auto kind, const QString& title, const QString& message) {
            kinds.append(kind);
            messages.append(title + QStringLiteral(" | ") + message);
        };
        seam.chooseSaveFilePath = [this](const QString& proposedPath, const QString& filter) {
            proposed.append(proposedPath);
            filters.append(filter);
            return savePath;
        };
        seam.confirm = [this](const QString& title, const QString& message) {
            confirmations.append(title + QStringLiteral(" | ") + message);
            return answer;
        };
        app::standalone::controllers::setStandaloneDialogSeam(std::move(seam));
    }
    ~ControllerDialogs() { app::standalone::controllers::setStandaloneDialogSeam({}); }
    ControllerDialogs(const ControllerDialogs&) = delete;
    // Forgets what was recorded; the save answer stays.
    void clear()
    {
        messages.clear();
        kinds.clear();
        proposed.clear();
        filters.clear();
        confirmations.clear();
    }
    ControllerDialogs& operator=(const ControllerDialogs&) = delete;
};

// The first series of the library with the description, or an empty one.
inline services::models::DisplaySet seriesNamed(const QList<services::models::StudyDisplaySetGroup>& groups,
                                                const QString& description)
{
    for (const auto& group : groups)
        for (const auto& series : group.displaySets)
            if (series.seriesDescription == description)
                return series;
    return {};
}

// The tag dialog shown, if any.
inline app::standalone::ui::StandaloneDicomTagDialog* shownTagDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = dynamic_cast<app::standalone::ui::StandaloneDicomTagDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

} // namespace velmora::test
