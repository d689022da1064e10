/*
 * Turns the cell's optional image values into four text lines, stacked from top to bottom. A copy
 * of the last data is kept, and each update rebuilds all four lines from it; a line lacking its
 * values gets an empty string, and the block's visibility follows from whether any line was set.
 * Inversion touches only the style and a language change only the one translated line.
 */
#include "ui/stack_viewport_left_bottom_overlay.h"

#include "services/language_service.h"
#include "ui/stack_viewport_overlay_style.h"

#include <QLabel>
#include <QVBoxLayout>

StackViewportLeftBottomOverlay::StackViewportLeftBottomOverlay(QWidget* parent)
    : QWidget(parent)
{
    overlay_style::prepareOverlay(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // Goes through pointers to the fields, so the loop both fills them and fixes the order on
    // screen. applyTextStyle() reads the fields and must come after it.
    for (QLabel** label : {&windowLevelLabel, &zoomLabel, &matrixLabel, &spacingLabel}) {
        *label = overlay_style::newLineLabel(this);
        layout->addWidget(*label);
    }
    applyTextStyle();
    hide();
}

StackViewportLeftBottomOverlay::~StackViewportLeftBottomOverlay() = default;

// Hides QWidget::update(), so a plain repaint request on this type has to name the base class.
void StackViewportLeftBottomOverlay::update(const StackViewportLeftBottomOverlayData& value)
{
    data = value;
    applyData();
}

void StackViewportLeftBottomOverlay::updateInverted(bool value)
{
    if (value == inverted)
        return;
    inverted = value;
    applyTextStyle();
}

namespace {

QString imageVoiLutLine()
{
    return services::LanguageService::instance().text(QStringLiteral("viewport.overlay.imageVoiLut"));
}

} // namespace

// Only the VOI LUT line comes from the language service; the other lines have fixed wording and
// need no refresh.
void StackViewportLeftBottomOverlay::refreshTexts()
{
    // The text only: which lines and blocks show is the cell's to say (its switches, its room).
    if (data.imageVoiLut)
        windowLevelLabel->setText(imageVoiLutLine());
}

void StackViewportLeftBottomOverlay::applyTextStyle()
{
    for (QLabel* label : {windowLevelLabel, zoomLabel, matrixLabel, spacingLabel})
        overlay_style::applyLabelStyle(label, inverted, 12);
}

void StackViewportLeftBottomOverlay::applyData()
{
    using overlay_text::formatNumber;
    QString window;
    // A table's input span written as a window would name a picture that is not drawn.
    if (data.imageVoiLut)
        window = imageVoiLutLine();
    else if (data.windowWidth && data.windowCenter)
        window = QStringLiteral("WW/WL: %1/%2").arg(formatNumber(*data.windowWidth), formatNumber(*data.windowCenter));
    bool any = overlay_style::setLine(windowLevelLabel, window);
    // setLine stands left of || on purpose: with `any || setLine(...)`, a window line already set
    // would short-circuit the call and leave the old zoom text in place. The lines below do the
    // same.
    any = overlay_style::setLine(zoomLabel, data.zoomPercent
                                                ? QStringLiteral("Zoom: %1%").arg(formatNumber(*data.zoomPercent))
                                                : QString())
          || any;
    QString matrix;
    if (data.rows && data.columns && *data.rows > 0 && *data.columns > 0)
        // Width by height, as the information panel gives the resolution of the same image.
        matrix = QStringLiteral("%1 x %2").arg(*data.columns).arg(*data.rows);
    any = overlay_style::setLine(matrixLabel, matrix) || any;
    // Row spacing comes first here, whereas the matrix line starts with the columns: 512 rows and
    // 640 columns read "640 x 512".
    QString spacing;
    if (data.rowPixelSpacing && data.columnPixelSpacing && *data.rowPixelSpacing > 0 && *data.columnPixelSpacing > 0)
        spacing = QStringLiteral("Sp: %1 x %2 mm")
                      .arg(formatNumber(*data.rowPixelSpacing), formatNumber(*data.columnPixelSpacing));
    any = overlay_style::setLine(spacingLabel, spacing) || any;
    overlay_style::showWhenAny(this, any);
}
