#include "app/standalone/controllers/standalone_app_controller_messages.h"

#include "services/language_service.h"

#include <QDebug>
#include <QFileDialog>
#include <QRegularExpression>

namespace app::standalone::controllers {

namespace {

bool looksTechnical(const QString& trimmed)
{
    static const char* const kWords[] = {"unknown error", "exception", "std::", "vtk",
                                         "createandcache", "labelmap", "volume", "cache"};
    const QString lowered = trimmed.toLower();
    for (const char* word : kWords) {
        if (lowered.contains(QLatin1String(word)))
            return true;
    }
    static const QRegularExpression kIdentifierColon(QStringLiteral("^[A-Za-z_][A-Za-z0-9_:.-]*:\\s*.+$"));
    return kIdentifierColon.match(trimmed).hasMatch();
}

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
    static StandaloneDialogSeam seam;
    return seam;
}

} // namespace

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

QString dialogTextForKeyOrRuntimeMessage(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return text;
    const auto& language = services::LanguageService::instance();
    if (trimmed.startsWith(QLatin1String("dialog.")))
        return language.text(trimmed);
    if (looksTechnical(trimmed)) {
        qWarning().noquote() << QStringLiteral("单机版弹框屏蔽技术错误:") + trimmed;
        return language.text(QStringLiteral("dialog.message.operationFailedTryAgain"));
    }
    return text;
}

void showStandaloneMessage(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                           const QString& title, const QString& message)
{
    if (dialogSeam().showMessage) {
        const auto options = optionsFor(kind, title, message, false);
        dialogSeam().showMessage(kind, options.title, options.message);
        return;
    }
    app::standalone::ui::StandaloneMessageDialog::showDialog(const_cast<QWidget*>(parent),
                                                             optionsFor(kind, title, message, false));
}

void showStandaloneReport(const QWidget* parent, app::standalone::ui::StandaloneMessageDialogType kind,
                          const QString& title, const QString& message)
{
    auto options = optionsFor(kind, title, QString(), false);
    options.message = message;
    if (dialogSeam().showMessage) {
        dialogSeam().showMessage(kind, options.title, options.message);
        return;
    }
    app::standalone::ui::StandaloneMessageDialog::showDialog(const_cast<QWidget*>(parent), options);
}

bool confirmStandaloneAction(const QWidget* parent, const QString& title, const QString& message)
{
    if (dialogSeam().confirmAction) {
        const auto options =
            optionsFor(app::standalone::ui::StandaloneMessageDialogType::Question, title, message, true);
        return dialogSeam().confirmAction(options.title, options.message);
    }
    return app::standalone::ui::StandaloneMessageDialog::showDialog(
        const_cast<QWidget*>(parent),
        optionsFor(app::standalone::ui::StandaloneMessageDialogType::Question, title, message, true));
}

} // namespace app::standalone::controllers
