#pragma once

// The controller's message helpers: every message box and confirmation of every method family
// goes through these, so keys are translated and technical error texts never reach the user.

#include "ui/standalone_message_dialog.h"

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace app::standalone::controllers {

// Blank stays as given; a "dialog." key is translated; a technical text is logged and replaced by
// the generic failure text; anything else is shown as given.
QString dialogTextForKeyOrRuntimeMessage(const QString& text);
void showStandaloneMessage(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                           const QString& title, const QString& message);
// The same with a message text the caller has already made for the user (a formatted success
// text quoting a path): it is shown as given, without the technical-text filter.
void showStandaloneMessageVerbatim(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                                   const QString& title, const QString& message);
// The same with rows listed under the message in a scrolling list (tool tips beside them); the
// message sink of the seam sees them as lines after the message.
void showStandaloneMessageWithRows(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                                   const QString& title, const QString& message, const QStringList& rows,
                                   const QStringList& rowToolTips);
// True when the user confirmed.
bool confirmStandaloneAction(const QWidget* parent, const QString& title, const QString& message);
// The same of the given kind, with a message the caller has already made for the user and two
// buttons of its own (translation keys): true for the first.
bool confirmStandaloneActionVerbatim(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                                     const QString& title, const QString& message, const QString& confirmKey,
                                     const QString& cancelKey);

// Qt's save dialog; empty when the user cancelled.
QString chooseSaveFilePath(QWidget* parent, const QString& proposedPath, const QString& filter);
// Qt's save dialog that adds defaultSuffix to a name typed without one, before it asks about
// replacing an existing file; empty when the user cancelled.
QString chooseSaveFilePathWithSuffix(QWidget* parent, const QString& proposedPath, const QString& filter,
                                     const QString& defaultSuffix);
// Qt's open dialog for one existing file; empty when the user cancelled.
QString chooseOpenFilePath(QWidget* parent, const QString& filter);

// The one seam between the controller and its modal dialogs. Unset members use the real dialogs;
// tests set them to answer without a modal loop. The message sink sees texts already translated.
struct StandaloneDialogSeam {
    std::function<void(app::standalone::ui::StandaloneMessageDialogType kind, const QString& title,
                       const QString& message)>
        showMessage;
    std::function<QString(const QString& proposedPath, const QString& filter)> chooseSaveFilePath;
    std::function<QString(const QString& filter)> chooseOpenFilePath;
    // Answers a question (texts already translated); true confirms.
    std::function<bool(const QString& title, const QString& message)> confirm;
};
void setStandaloneDialogSeam(StandaloneDialogSeam seam);

} // namespace app::standalone::controllers
