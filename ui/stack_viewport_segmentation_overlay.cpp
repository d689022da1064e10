/*
 * Shows the segmentation name with a clear button, and the pointer's position and value, at a
 * cell's bottom right. The setters for name, readout and visibility store their values and call
 * refreshContent, which decides from the stored state which rows show and whether the block shows
 * at all. Clicks and hover changes leave through two callbacks; hover comes from an event filter
 * on the button and is also ended when the button is about to disappear.
 */
#include "ui/stack_viewport_segmentation_overlay.h"

#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/stack_viewport_overlay_style.h"

#include <QEvent>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>

namespace {

// Names the QLabel type in the rule, and takes colour and weight as the two things in which the
// name and the readouts differ.
QString labelStyle(const QString& color, int fontWeight)
{
    return QStringLiteral("QLabel {  color: %1;  font-size: 12px;  font-weight: %2;  background: transparent;  border: "
                          "none;}")
        .arg(color)
        .arg(fontWeight);
}

} // namespace

StackViewportSegmentationOverlay::StackViewportSegmentationOverlay(QWidget* parent)
    : QWidget(parent)
{
    // Not transparent for the mouse: the clear button must be clickable.
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("background: transparent;"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);
    grid->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    auto makeLabel = [this] {
        auto* label = new QLabel(this);
        label->setMinimumWidth(0);
        // Names and readouts are shown literally; markup in a segmentation name is not rendered.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return label;
    };
    segmentationNameLabel = makeLabel();
    positionReadoutLabel = makeLabel();
    valueReadoutLabel = makeLabel();
    // The name shares the first row with the clear button in column 1; the two readout lines below
    // span both columns and so end at the button's right edge.
    grid->addWidget(segmentationNameLabel, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(positionReadoutLabel, 1, 0, 1, 2, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(valueReadoutLabel, 2, 0, 1, 2, Qt::AlignRight | Qt::AlignVCenter);

    clearButton = new QToolButton(this);
    clearButton->setFixedSize(16, 16);
    clearButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    clearButton->setCursor(Qt::PointingHandCursor);
    // A click on the button must not take the keyboard focus from the widget that has it.
    clearButton->setFocusPolicy(Qt::NoFocus);
    clearButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    clearButton->setStyleSheet(QStringLiteral(
        "QToolButton {  background: transparent;  border: none;  border-radius: 4px;  padding: 0;}"
        "QToolButton:hover { background-color: rgba(141, 152, 168, 0.16); }"
        "QToolButton:pressed { background-color: rgba(141, 152, 168, 0.24); }"));
    // If no path is found the button stays without an icon but still takes clicks.
    if (const QString icon = common::utils::resolveIconPath(QStringLiteral("icon_x.svg")); !icon.isEmpty()) {
        clearButton->setIcon(QIcon(icon));
        clearButton->setIconSize(QSize(12, 12));
    }
    // Needs clearButton, which refreshTexts uses without a check, so it cannot move above the
    // button's creation.
    refreshTexts();
    grid->addWidget(clearButton, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    // The callback is looked up at the click, so it can be set or replaced after construction, and
    // a click without one does nothing.
    connect(clearButton, &QToolButton::clicked, this, [this] {
        if (clearClickedCallback)
            clearClickedCallback();
    });
    clearButton->installEventFilter(this);
    // Spare width goes to the text column, which keeps the button at the right edge.
    grid->setColumnStretch(0, 1);
    applyTextStyle();
    hide();
}

StackViewportSegmentationOverlay::~StackViewportSegmentationOverlay() = default;

void StackViewportSegmentationOverlay::refreshTexts() const
{
    clearButton->setToolTip(services::LanguageService::instance().text(QStringLiteral("tool.clearCurrentViewSegmentation")));
}

void StackViewportSegmentationOverlay::update(const QString& name)
{
    // A name of blanks alone trims to empty and counts as no segmentation, which also takes the
    // clear button away.
    segmentationName = name.trimmed();
    refreshContent();
}

void StackViewportSegmentationOverlay::updateReadout(const QString& positionText, const QString& valueText)
{
    positionReadoutText = positionText.trimmed();
    valueReadoutText = valueText.trimmed();
    refreshContent();
}

void StackViewportSegmentationOverlay::updateReadoutVisibility(bool positionVisible, bool valueVisible)
{
    if (positionVisible == positionReadoutVisible && valueVisible == valueReadoutVisible)
        return;
    positionReadoutVisible = positionVisible;
    valueReadoutVisible = valueVisible;
    refreshContent();
}

void StackViewportSegmentationOverlay::updateInverted(bool value)
{
    if (value == inverted)
        return;
    inverted = value;
    // The colours are in the style sheets alone, not in the texts, so the content need not be
    // rebuilt.
    applyTextStyle();
}

void StackViewportSegmentationOverlay::updateClearClickedCallback(std::function<void()> callback)
{
    clearClickedCallback = std::move(callback);
}

void StackViewportSegmentationOverlay::updateClearButtonHoverChangedCallback(std::function<void(bool)> callback)
{
    clearButtonHoverChangedCallback = std::move(callback);
}

// Reports changes only: a Leave event after refreshContent has already reported false is dropped
// here.
void StackViewportSegmentationOverlay::updateClearButtonHovered(bool hovered)
{
    if (hovered == clearButtonHovered)
        return;
    // Stored before the callback runs, so a nested call with the same value returns at once.
    clearButtonHovered = hovered;
    if (clearButtonHoverChangedCallback)
        clearButtonHoverChangedCallback(hovered);
}

void StackViewportSegmentationOverlay::applyTextStyle()
{
    segmentationNameLabel->setStyleSheet(labelStyle(overlay_style::accentColor(inverted), 500));
    const QString readout = labelStyle(overlay_style::textColor(inverted), 400);
    positionReadoutLabel->setStyleSheet(readout);
    valueReadoutLabel->setStyleSheet(readout);
}

void StackViewportSegmentationOverlay::refreshContent()
{
    const bool hasName = !segmentationName.isEmpty();
    // A readout that is not allowed keeps its text, so allowing it again shows it without waiting
    // for the pointer to move.
    const bool showPosition = positionReadoutVisible && !positionReadoutText.isEmpty();
    const bool showValue = valueReadoutVisible && !valueReadoutText.isEmpty();
    if (!hasName && !showPosition && !showValue) {
        // The button vanishes with the block, possibly under the pointer, so the hover is ended
        // before hiding.
        updateClearButtonHovered(false);
        hide();
        return;
    }
    segmentationNameLabel->setText(segmentationName);
    segmentationNameLabel->setVisible(hasName);
    positionReadoutLabel->setText(positionReadoutText);
    positionReadoutLabel->setVisible(showPosition);
    valueReadoutLabel->setText(valueReadoutText);
    valueReadoutLabel->setVisible(showValue);
    if (!hasName)
        updateClearButtonHovered(false); // reported false before the button goes
    clearButton->setVisible(hasName);
    show();
    // Refits the block to the rows now visible, after their visibility has been set.
    adjustSize();
}

bool StackViewportSegmentationOverlay::eventFilter(QObject* object, QEvent* event)
{
    // Only watches: the event goes on to the base class, and the button still handles its own
    // hover and press.
    if (object == clearButton) {
        if (event->type() == QEvent::Enter)
            updateClearButtonHovered(true);
        else if (event->type() == QEvent::Leave)
            updateClearButtonHovered(false);
    }
    return QWidget::eventFilter(object, event);
}
