/*
 * Builds a modal box from an options struct and reports whether the user confirmed it. The static
 * entry point creates the dialog on the stack, the constructor stores the options and lays out the
 * widgets, and exec() blocks until a button or a close ends it. Texts are resolved once during
 * that layout, with blank ones replaced by translated defaults. The cancel button and the detail
 * list exist only when the options ask for them, so their pointers can stay null.
 */
#include "ui/standalone_message_dialog.h"

#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/panel_dialog.h"
#include "ui/svg_icon.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace app::standalone::ui {

namespace {

constexpr int kIconSize = 18;
constexpr int kHeaderSpacing = 10;

QString translated(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Whitespace counts as blank: "  " yields the translation of fallbackKey, while " Saved " yields
// "Saved".
QString trimmedOr(const QString& text, const char* fallbackKey)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? translated(fallbackKey) : trimmed;
}

QString normalizedTitle(const StandaloneMessageDialogOptions& options)
{
    return trimmedOr(options.title, "dialog.common.notice");
}

// The # selectors match the object names given in setupUi(). A name changed on one side only makes
// its rule stop applying, without any error.
const char* const kStyleSheet =
    "QDialog { background: transparent; }"
    "QFrame#standaloneMessageDialogPanel { background: #1A1F25; border: 1px solid rgba(122, 135, 148, 58); "
    "border-radius: 6px; }"
    "QLabel { background: transparent; }"
    "#standaloneMessageDialogTitle { color: #E8EDF2; font-size: 15px; font-weight: 700; }"
    "#standaloneMessageDialogMessage { color: #AEB7C2; font-size: 12px; line-height: 18px; }"
    "QListWidget#standaloneMessageDialogDetails { background: #12161B; color: #AEB7C2; font-size: 12px; "
    "border: 1px solid rgba(122, 135, 148, 58); border-radius: 4px; }"
    "QListWidget#standaloneMessageDialogDetails::item:selected { background: #2A313A; color: #E8EDF2; }"
    "QToolTip { color: #D7DCE2; background-color: #242A30; border: 1px solid #303842; padding: 4px 6px; }"
    "QPushButton#standaloneMessageDialogConfirmButton { min-width: 76px; min-height: 30px; max-height: 30px; "
    "padding: 0 16px; border: none; border-radius: 4px; background: #5ACCE6; color: #172026; font-size: 12px; "
    "font-weight: 700; }"
    "QPushButton#standaloneMessageDialogConfirmButton:hover { background: #6ADCF6; }"
    "QPushButton#standaloneMessageDialogCancelButton { min-width: 76px; min-height: 30px; max-height: 30px; "
    "padding: 0 16px; border: 1px solid rgba(122, 135, 148, 70); border-radius: 4px; background: #252B33; "
    "color: #AEB7C2; font-size: 12px; font-weight: 600; }"
    "QPushButton#standaloneMessageDialogCancelButton:hover { color: #E8EDF2; border-color: #566272; "
    "background: #2A313A; }";

} // namespace

// exec() runs a nested event loop, so the caller waits here while other events are still handled.
// Escape or closing the window ends in a rejection and returns false, just like the cancel button,
// even when no cancel button is shown.
bool StandaloneMessageDialog::showDialog(QWidget* parent, const StandaloneMessageDialogOptions& options)
{
    StandaloneMessageDialog dialog(options, parent);
    return dialog.exec() == QDialog::Accepted;
}

// The options are moved into the member before the body runs, because setupUi() reads the member
// and not the parameter.
StandaloneMessageDialog::StandaloneMessageDialog(StandaloneMessageDialogOptions value, QWidget* parent)
    : QDialog(parent)
    , options(std::move(value))
{
    setupUi();
}

StandaloneMessageDialog::~StandaloneMessageDialog() = default;

// Info shares the default branch, so a number cast to the enum from outside its range still gets a
// valid icon name.
QString StandaloneMessageDialog::iconFileName() const
{
    switch (options.type) {
    case StandaloneMessageDialogType::Success:
        return QStringLiteral("icon_circle_check.svg");
    case StandaloneMessageDialogType::Warning:
        return QStringLiteral("icon_triangle_alert.svg");
    case StandaloneMessageDialogType::Error:
        return QStringLiteral("icon_circle_x.svg");
    case StandaloneMessageDialogType::Question:
        return QStringLiteral("icon_circle_help.svg");
    case StandaloneMessageDialogType::Info:
    default:
        return QStringLiteral("icon_info.svg");
    }
}

QPixmap StandaloneMessageDialog::buildIconPixmap() const
{
    return renderSvgIcon(common::utils::resolveIconPath(iconFileName()), kIconSize, devicePixelRatioF());
}

void StandaloneMessageDialog::setupUi()
{
    const QString title = normalizedTitle(options);
    setMinimumWidth(420);
    setMaximumWidth(520);
    QVBoxLayout* panelLayout = setUpPanelDialog(this, title, QStringLiteral("standaloneMessageDialogPanel"),
                                                QMargins(22, 20, 22, 18), 18, QString::fromLatin1(kStyleSheet));
    // The widget that the returned layout is installed on. It is the parent of the labels, list
    // and buttons below, and so owns them.
    QWidget* panel = panelLayout->parentWidget();
    auto* content = new QVBoxLayout();
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(10);
    panelLayout->addLayout(content);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(kHeaderSpacing);
    iconLabel = new QLabel(panel);
    iconLabel->setFixedSize(kIconSize, kIconSize);
    iconLabel->setAlignment(Qt::AlignCenter);
    iconLabel->setPixmap(buildIconPixmap());
    header->addWidget(iconLabel, 0, Qt::AlignVCenter);
    titleLabel = new QLabel(title, panel);
    titleLabel->setObjectName(QStringLiteral("standaloneMessageDialogTitle"));
    // Titles and messages may carry file names, DICOM texts or error texts: never markup.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    header->addWidget(titleLabel, 1, Qt::AlignVCenter);
    content->addLayout(header);

    messageLabel = new QLabel(trimmedOr(options.message, "dialog.common.done"), panel);
    messageLabel->setObjectName(QStringLiteral("standaloneMessageDialogMessage"));
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    // Lets the user select the message with the mouse, for example to copy an error text.
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The body starts under the title, not under the icon.
    messageLabel->setContentsMargins(kHeaderSpacing + kIconSize, 0, 0, 0);
    content->addWidget(messageLabel);

    if (!options.detailRows.isEmpty()) {
        // Must be raised from 520, because the list alone asks for a minimum width of 560 below.
        setMaximumWidth(760);
        detailList = new QListWidget(panel);
        detailList->setObjectName(QStringLiteral("standaloneMessageDialogDetails"));
        // Paths are long: the list scrolls both ways instead of cutting them.
        detailList->setWordWrap(false);
        detailList->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        detailList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        detailList->setSelectionMode(QAbstractItemView::SingleSelection);
        detailList->setTextElideMode(Qt::ElideNone);
        // The two lists are matched by index and may differ in length. With three rows and one
        // tool tip, only row 0 can get a tip; surplus tool tips are ignored. Constructing an item
        // with the list as parent also appends it, and the list then owns it.
        for (qsizetype i = 0; i < options.detailRows.size(); ++i) {
            auto* item = new QListWidgetItem(options.detailRows.at(i), detailList);
            if (i < options.detailToolTips.size() && !options.detailToolTips.at(i).isEmpty())
                item->setToolTip(options.detailToolTips.at(i));
        }
        // Measured after the rows are added, since the hint needs a row 0. The font height is the
        // lower bound if the hint is smaller.
        const int rowHeight = std::max(detailList->sizeHintForRow(0), fontMetrics().height());
        // Room for up to four rows at least and twelve at most, plus 8 pixels. With 20-pixel rows,
        // two entries give a minimum of 48 and ten give 88; the maximum is 248 either way, and
        // further rows are reached by scrolling.
        detailList->setMinimumHeight(rowHeight * int(std::min<qsizetype>(options.detailRows.size(), 4)) + 8);
        detailList->setMaximumHeight(rowHeight * 12 + 8);
        detailList->setMinimumWidth(560);
        content->addWidget(detailList, 1);
    }

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch();
    if (options.showCancelButton) {
        cancelButton = new QPushButton(trimmedOr(options.cancelText, "dialog.common.cancel"), panel);
        cancelButton->setObjectName(QStringLiteral("standaloneMessageDialogCancelButton"));
        cancelButton->setFixedHeight(30);
        connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(cancelButton);
    }
    confirmButton = new QPushButton(trimmedOr(options.confirmText, "dialog.common.ok"), panel);
    confirmButton->setObjectName(QStringLiteral("standaloneMessageDialogConfirmButton"));
    confirmButton->setFixedHeight(30);
    // Enter triggers this button as long as no other push button has the focus.
    confirmButton->setDefault(true);
    connect(confirmButton, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(confirmButton);
    panelLayout->addLayout(buttons);
}

} // namespace app::standalone::ui
