#pragma once

// The controller's message helpers: every message box and confirmation of every method family
// goes through these, so keys are translated and technical error texts never reach the user.

#include "ui/standalone_message_dialog.h"

#include <QString>

#include <functional>

class QWidget;

namespace app::standalone::controllers {

// Blank stays as given; a "dialog." key is translated; a technical text is logged and replaced by
// the generic failure text; anything else is shown as given.
QString dialogTextForKeyOrRuntimeMessage(const QString& text);
void showStandaloneMessage(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                           const QString& title, const QString& message);
// True when the user confirmed.
bool confirmStandaloneAction(const QWidget* parent, const QString& title, const QString& message);
// A message whose text the caller composed from translated parts (it may hold file paths,
// which must not be mistaken for technical error texts): the title is translated, the text
// shown as given.
void showStandaloneReport(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                          const QString& title, const QString& message);

// Qt's save dialog; empty when the user cancelled.
QString chooseSaveFilePath(QWidget* parent, const QString& proposedPath, const QString& filter);

// The one seam between the controller and its modal dialogs. Unset members use the real dialogs;
// tests set them to answer without a modal loop. The message sink sees texts already translated.
struct StandaloneDialogSeam {
    std::function<void(app::standalone::ui::StandaloneMessageDialogType kind, const QString& title,
                       const QString& message)>
        showMessage;
    std::function<QString(const QString& proposedPath, const QString& filter)> chooseSaveFilePath;
    // Answers a confirmation (texts translated); true confirms.
    std::function<bool(const QString& title, const QString& message)> confirmAction;
};
void setStandaloneDialogSeam(StandaloneDialogSeam seam);

} // namespace app::standalone::controllers
