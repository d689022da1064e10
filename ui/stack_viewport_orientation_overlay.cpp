/*
 * Shows one orientation text in a single label, written once as a template for the data types that
 * carry it. New data goes through applyData(), which sets the text and the widget's visibility
 * together; inversion only restyles the label. The widget starts hidden until data arrives.
 */
#include "ui/stack_viewport_orientation_overlay.h"

#include "ui/stack_viewport_overlay_style.h"

#include <QHBoxLayout>
#include <QLabel>

template <typename Data>
StackViewportOrientationOverlay<Data>::StackViewportOrientationOverlay(QWidget* parent, Qt::Alignment labelAlignment)
    : QWidget(parent)
{
    overlay_style::prepareOverlay(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    label = overlay_style::newLineLabel(this);
    label->setAlignment(labelAlignment);
    layout->addWidget(label);
    applyTextStyle();
    hide();
}

template <typename Data>
StackViewportOrientationOverlay<Data>::~StackViewportOrientationOverlay() = default;

template <typename Data>
void StackViewportOrientationOverlay<Data>::update(const Data& value)
{
    data = value;
    applyData();
}

template <typename Data>
void StackViewportOrientationOverlay<Data>::updateInverted(bool value)
{
    if (value == inverted)
        return;
    inverted = value;
    applyTextStyle();
}

template <typename Data>
void StackViewportOrientationOverlay<Data>::applyTextStyle()
{
    overlay_style::applyLabelStyle(label, inverted, 13);
}

template <typename Data>
void StackViewportOrientationOverlay<Data>::applyData()
{
    // A missing orientation and one of blanks alone both end up as an empty string, so they take
    // the same path.
    overlay_style::showWhenAny(this, overlay_style::setLine(label, data.orientation.value_or(QString()).trimmed()));
}

// The member definitions live in this source file, so other files can link only against the
// instantiations listed here. Another data type needs its own line, and an optional string member
// named orientation.
template class StackViewportOrientationOverlay<StackViewportTopOrientationOverlayData>;
template class StackViewportOrientationOverlay<StackViewportLeftOrientationOverlayData>;
