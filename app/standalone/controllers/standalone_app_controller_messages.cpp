/*
 * Shows messages, asks for confirmation and lets the user choose file paths, either through a Qt
 * dialog or through a replaceable set of functions shared by the whole process. A function that is
 * set there answers in place of the dialog, so it has to be installed before the call it should
 * answer. Titles and ordinary messages first pass through one text step that translates keys and
 * hides technical wording. The verbatim and row variants send only the title through it and show
 * the message as given.
 */
#include "app/standalone/controllers/standalone_app_controller_messages.h"

#include "services/language_service.h"

#include <QDebug>
#include <QFileDialog>
#include <QRegularExpression>

namespace app::standalone::controllers {

namespace {

// Applies two tests: telltale words anywhere in the lowercased text without its paths, then the
// shape of the whole text. "Cannot write /media/volume1/a.txt" passes the first test because only
// "cannot write" is searched, while "Volume missing" is caught.
bool looksTechnical(const QString& trimmed)
{
    static const char* const kWords[] = {"unknown error", "exception", "std::", "vtk",
                                         "createandcache", "labelmap", "volume", "cache"};
    // A path the user chose ("/media/volume1/…", "~/.cache/…") is not a sign of a technical text:
    // the words are looked for in what is left without the message's paths.
    static const QRegularExpression kPath(QStringLiteral("(?:^|\\s)(?:[A-Za-z]:)?[/\\\\~]\\S*"));
    // Works on a copy because remove() changes the string in place and the second test needs the
    // full text. A path must start the text or follow a blank, so the slash in "and/or" removes
    // nothing.
    const QString lowered = QString(trimmed).remove(kPath).toLower();
    for (const char* word : kWords) {
        if (lowered.contains(QLatin1String(word)))
            return true;
    }
    // Matches a single name followed by a colon and more text, as in "Loader: failed". A sentence
    // such as "Could not open: report" does not match, since no blank may come before the colon.
    static const QRegularExpression kIdentifierColon(QStringLiteral("^[A-Za-z_][A-Za-z0-9_:.-]*:\\s*.+$"));
    return kIdentifierColon.match(trimmed).hasMatch();
}

// Callers that want their message untouched pass an empty one here and set it afterwards; the text
// step returns empty text unchanged.
app::standalone::ui::StandaloneMessageDialogOptions optionsFor(app::standalone::ui::StandaloneMessageDialogType kind,
                                                                const QString& title, const QString& message,
                                                                bool showCancel)
{
    app::standalone::ui::StandaloneMessageDialogOptions options;
    options.type = kind;
    options.title = dialogTextForKeyOrRuntimeMessage(title);
    options.message = dialogTextForKeyOrRuntimeMessage(message);
    options.showCancelButton = showCancel;
    return options;
}

StandaloneDialogSeam& dialogSeam()
{
    // Built on first use, so it does not depend on the order in which static objects are set up.
    // It is returned by reference so that the setter can replace it.
    static StandaloneDialogSeam seam;
    return seam;
}

} // namespace

// Replaces the whole set, not single entries: a function left empty in the new one goes back to
// the real dialog.
void setStandaloneDialogSeam(StandaloneDialogSeam seam)
{
    dialogSeam() = std::move(seam);
}

QString chooseSaveFilePath(QWidget* parent, const QString& proposedPath, const QString& filter)
{
    if (dialogSeam().chooseSaveFilePath)
        return dialogSeam().chooseSaveFilePath(proposedPath, filter);
    return QFileDialog::getSaveFileName(parent, QString(), proposedPath, filter);
}

// Uses a dialog object because the static Qt call takes no default suffix. With the suffix "csv",
// a typed name "scan" comes back as "scan.csv". A replacement function is not given the suffix,
// and its answer is returned as it is. Cancelling gives an empty string.
QString chooseSaveFilePathWithSuffix(QWidget* parent, const QString& proposedPath, const QString& filter,
                                     const QString& defaultSuffix)
{
    if (dialogSeam().chooseSaveFilePath)
        return dialogSeam().chooseSaveFilePath(proposedPath, filter);
    QFileDialog dialog(parent, QString(), proposedPath, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultSuffix);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

QString chooseOpenFilePath(QWidget* parent, const QString& filter)
{
    if (dialogSeam().chooseOpenFilePath)
        return dialogSeam().chooseOpenFilePath(filter);
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

// Keys are tested before technical wording, so a key that contains a word like "volume" is still
// translated. Trimming serves only the tests and the key lookup; ordinary text is returned with
// its blanks.
QString dialogTextForKeyOrRuntimeMessage(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return text;
    const auto& language = services::LanguageService::instance();
    if (trimmed.startsWith(QLatin1String("dialog.")))
        return language.text(trimmed);
    if (looksTechnical(trimmed)) {
        // Logged before it is replaced, since the user sees only the general text and the details
        // would otherwise be lost.
        qWarning().noquote() << QStringLiteral("单机版弹框屏蔽技术错误:") + trimmed;
        return language.text(QStringLiteral("dialog.message.operationFailedTryAgain"));
    }
    return text;
}

void showStandaloneMessage(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                           const QString& title, const QString& message)
{
    if (dialogSeam().showMessage) {
        // A replacement function receives the final texts, not the keys, just as the dialog would.
        const auto options = optionsFor(kind, title, message, false);
        dialogSeam().showMessage(kind, options.title, options.message);
        return;
    }
    app::standalone::ui::StandaloneMessageDialog::showDialog(const_cast<QWidget*>(parent),
                                                             optionsFor(kind, title, message, false));
}

void showStandaloneMessageVerbatim(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                                   const QString& title, const QString& message)
{
    showStandaloneMessageWithRows(parent, kind, title, message, {}, {});
}

void showStandaloneMessageWithRows(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                                   const QString& title, const QString& message, const QStringList& rows,
                                   const QStringList& rowToolTips)
{
    auto options = optionsFor(kind, title, QString(), false);
    // Set after optionsFor so that it skips the text step; a message that names a file or contains
    // "cache" reaches the user unchanged.
    options.message = message;
    if (dialogSeam().showMessage) {
        // The replacement function takes one text, so the rows are appended line by line:
        // "Skipped" with rows "a" and "b" arrives as three lines. Without rows no line break is
        // added. Tooltips are not passed on.
        dialogSeam().showMessage(kind, options.title,
                                 rows.isEmpty() ? options.message
                                                : options.message + QLatin1Char('\n') + rows.join(QLatin1Char('\n')));
        return;
    }
    options.detailRows = rows;
    options.detailToolTips = rowToolTips;
    app::standalone::ui::StandaloneMessageDialog::showDialog(const_cast<QWidget*>(parent), options);
}

// Returns the answer of the replacement function or of the dialog, with a cancel button requested
// in both cases.
bool confirmStandaloneAction(const QWidget* parent, const QString& title, const QString& message)
{
    if (dialogSeam().confirm) {
        const auto options = optionsFor(app::standalone::ui::StandaloneMessageDialogType::Question, title, message, true);
        return dialogSeam().confirm(options.title, options.message);
    }
    return app::standalone::ui::StandaloneMessageDialog::showDialog(
        const_cast<QWidget*>(parent),
        optionsFor(app::standalone::ui::StandaloneMessageDialogType::Question, title, message, true));
}

bool confirmStandaloneActionVerbatim(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                                     const QString& title, const QString& message, const QString& confirmKey,
                                     const QString& cancelKey)
{
    auto options = optionsFor(kind, title, QString(), true);
    options.message = message;
    // Returns before the button texts are looked up, so a replacement function sees neither them
    // nor the dialog type.
    if (dialogSeam().confirm)
        return dialogSeam().confirm(options.title, options.message);
    const auto& language = services::LanguageService::instance();
    // Both are looked up directly as language keys, without the "dialog." prefix test that titles
    // go through.
    options.confirmText = language.text(confirmKey);
    options.cancelText = language.text(cancelKey);
    return app::standalone::ui::StandaloneMessageDialog::showDialog(const_cast<QWidget*>(parent), options);
}

} // namespace app::standalone::controllers
