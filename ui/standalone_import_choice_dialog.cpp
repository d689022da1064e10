/*
 * Asks before a DICOM import whether to take files or a folder, and hands the answer back as an
 * int. showDialog builds the dialog on the stack and blocks in exec(); the constructor lays out
 * header, message and two buttons through setupUi. A click on either import button stores its
 * value in choice and accepts, while the close button rejects. showDialog reads choice after an
 * accepted run and reports kNoChoice otherwise. Colours and sizes come from one style sheet that
 * finds the widgets by object name.
 */
#include "ui/standalone_import_choice_dialog.h"

#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/panel_dialog.h"
#include "ui/svg_icon.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace app::standalone::ui {

namespace {

QString translated(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// The selectors match the object names given in setupUi, so a name must change in both places or
// its rule silently stops applying. Both import buttons carry the same name and share one set of
// rules. The dialog itself is transparent, and the panel frame carries the background, border and
// rounded corners.
const char* const kStyleSheet =
    "QDialog { background: transparent; }"
    "QFrame#standaloneImportChoiceDialogPanel { background: #1A1F25; border: 1px solid rgba(122, 135, 148, 58); "
    "border-radius: 6px; }"
    "QLabel { background: transparent; }"
    "#standaloneImportChoiceDialogTitle { color: #E8EDF2; font-size: 15px; font-weight: 700; }"
    "#standaloneImportChoiceDialogMessage { color: #AEB7C2; font-size: 12px; line-height: 18px; }"
    "QPushButton#standaloneImportChoiceDialogCloseButton { min-width: 24px; max-width: 24px; min-height: 24px; "
    "max-height: 24px; padding: 0; border: none; border-radius: 4px; background: transparent; }"
    "QPushButton#standaloneImportChoiceDialogCloseButton:hover { background: #252B33; }"
    "QPushButton#standaloneImportChoiceDialogCloseButton:pressed { background: #303844; }"
    "QPushButton#standaloneImportChoiceDialogPrimaryButton { min-height: 36px; max-height: 36px; padding: 0 16px; "
    "border: none; border-radius: 4px; background: #5ACCE6; color: #172026; font-size: 12px; font-weight: 700; }"
    "QPushButton#standaloneImportChoiceDialogPrimaryButton:hover { background: #6ADCF6; }"
    "QPushButton#standaloneImportChoiceDialogPrimaryButton:pressed { background: #48BBD4; }";

} // namespace

// The dialog lives on this stack frame, so choice has to be read before the function returns.
int StandaloneImportChoiceDialog::showDialog(QWidget* parent)
{
    StandaloneImportChoiceDialog dialog(parent);
    return dialog.exec() == QDialog::Accepted ? dialog.choice : kNoChoice;
}

StandaloneImportChoiceDialog::StandaloneImportChoiceDialog(QWidget* parent)
    : QDialog(parent)
{
    setupUi();
}

StandaloneImportChoiceDialog::~StandaloneImportChoiceDialog() = default;

// Passes the dialog's device pixel ratio along with the logical size, so that an icon can be drawn
// for the scale of the screen the dialog is on.
QPixmap StandaloneImportChoiceDialog::buildIconPixmap(const QString& iconName, const QColor& colour,
                                                      int logicalSize) const
{
    return renderSvgIcon(common::utils::resolveIconPath(iconName), logicalSize, devicePixelRatioF(), colour);
}

void StandaloneImportChoiceDialog::setupUi()
{
    const QString title = translated("dialog.importDicom.title");
    // The width is tied to the button row: 480 less the left and right margins of 28 leaves 424,
    // which is 204 + 16 + 204, two buttons and their gap. Change one of these numbers and the
    // others need to follow.
    setFixedWidth(480);
    QVBoxLayout* panelLayout =
        setUpPanelDialog(this, title, QStringLiteral("standaloneImportChoiceDialogPanel"), QMargins(28, 24, 28, 24), 0,
                         QString::fromLatin1(kStyleSheet));
    // The layout's parent widget is the panel, and the widgets below are created as its children.
    // Qt therefore deletes them with the panel, and the members are plain pointers without
    // ownership.
    QWidget* panel = panelLayout->parentWidget();
    auto* content = new QVBoxLayout();
    content->setContentsMargins(0, 0, 0, 0);
    // No spacing here: the vertical gaps come from top margins instead, 18 above the message and
    // 24 above the buttons.
    content->setSpacing(0);
    panelLayout->addLayout(content);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    iconLabel = new QLabel(panel);
    iconLabel->setFixedSize(18, 18);
    iconLabel->setAlignment(Qt::AlignCenter);
    iconLabel->setPixmap(buildIconPixmap(QStringLiteral("top_import.svg"), QColor(QStringLiteral("#5ACCE6")), 18));
    header->addWidget(iconLabel, 0, Qt::AlignVCenter);
    titleLabel = new QLabel(title, panel);
    titleLabel->setObjectName(QStringLiteral("standaloneImportChoiceDialogTitle"));
    titleLabel->setWordWrap(true);
    header->addWidget(titleLabel, 1, Qt::AlignVCenter);
    closeButton = new QPushButton(panel);
    closeButton->setObjectName(QStringLiteral("standaloneImportChoiceDialogCloseButton"));
    closeButton->setIcon(QIcon(buildIconPixmap(QStringLiteral("icon_x.svg"), QColor(QStringLiteral("#E8EDF2")), 14)));
    closeButton->setIconSize(QSize(14, 14));
    closeButton->setFocusPolicy(Qt::NoFocus);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(closeButton, 0, Qt::AlignTop);
    content->addLayout(header);

    messageLabel = new QLabel(translated("dialog.importDicom.message"), panel);
    messageLabel->setObjectName(QStringLiteral("standaloneImportChoiceDialogMessage"));
    messageLabel->setWordWrap(true);
    messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    messageLabel->setContentsMargins(0, 18, 0, 0);
    content->addWidget(messageLabel);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 24, 0, 0);
    buttons->setSpacing(16);
    const QColor onPrimary(QStringLiteral("#172026"));
    // Captures by reference because it runs just within setupUi. The click handler inside it
    // outlives this call, so it copies value and keeps no reference to the locals.
    auto makePrimary = [&](const char* textKey, const char* icon, int value) {
        auto* button = new QPushButton(translated(textKey), panel);
        button->setObjectName(QStringLiteral("standaloneImportChoiceDialogPrimaryButton"));
        button->setIcon(QIcon(buildIconPixmap(QString::fromLatin1(icon), onPrimary, 16)));
        button->setIconSize(QSize(16, 16));
        button->setFixedSize(204, 36);
        button->setFocusPolicy(Qt::NoFocus);
        // choice is set before accept(), since accept() ends exec() and showDialog then reads the
        // member.
        connect(button, &QPushButton::clicked, this, [this, value] {
            choice = value;
            accept();
        });
        buttons->addWidget(button);
        return button;
    };
    filesButton = makePrimary("dialog.importDicom.file", "tool_import.svg", kFiles);
    // Neither import button takes focus, so being the default is what lets Enter choose files.
    filesButton->setDefault(true);
    folderButton = makePrimary("dialog.importDicom.directory", "icon_folder_tree.svg", kFolder);
    content->addLayout(buttons);
}

} // namespace app::standalone::ui
