/*
 * Shows a centred picture above a short grey message. The constructor builds the child widgets
 * first and sets the text afterwards, because update writes into the label that setupUi creates.
 * Later calls of update replace only the message and its height; the picture is loaded once.
 */
#include "ui/empty_state_widget.h"

#include "common/utils/resource_paths.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

EmptyStateWidget::EmptyStateWidget(const QString& message, QWidget* parent)
    : QWidget(parent)
{
    setupUi();
    update(message);
}

EmptyStateWidget::~EmptyStateWidget() = default;

// Hides QWidget::update by name, so a plain repaint of this widget has to be asked for as
// QWidget::update().
void EmptyStateWidget::update(const QString& message) const
{
    if (messageLabel) {
        messageLabel->setText(message);
        // The height the wrapped text needs at the label's fixed width, in the style's font.
        messageLabel->ensurePolished();
        messageLabel->setMinimumHeight(messageLabel->heightForWidth(messageLabel->width()));
    }
}

void EmptyStateWidget::setupUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->setAlignment(Qt::AlignCenter);

    auto* pictureLabel = new QLabel(this);
    pictureLabel->setObjectName(QStringLiteral("emptyStatePicture"));
    pictureLabel->setAlignment(Qt::AlignCenter);
    pictureLabel->setStyleSheet(QStringLiteral("background: transparent;"));
    const QString picturePath = common::utils::resolveResourcePath(QStringLiteral("icons/icon_empty.png"));
    // Without a usable picture the label stays empty and the message still shows. Scaling keeps
    // the proportions: 140 x 100 becomes 70 x 50.
    if (!picturePath.isEmpty()) {
        const QPixmap picture(picturePath);
        if (!picture.isNull())
            pictureLabel->setPixmap(picture.scaled(70, 70, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }

    messageLabel = new QLabel(this);
    messageLabel->setAlignment(Qt::AlignCenter);
    // A longer notice (a read-only library says why) wraps within the panel.
    messageLabel->setWordWrap(true);
    // Gives update a known width of 240 for its height calculation even before the layout has run.
    messageLabel->setFixedWidth(240);
    messageLabel->setStyleSheet(
        QStringLiteral("color: #7C8397; font-size: 11px; font-weight: 400; background: transparent;"));

    layout->addWidget(pictureLabel);
    layout->addWidget(messageLabel);
}
