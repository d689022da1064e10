/*
 * Draws an endlessly pulsing glyph of stacked diamonds with a loading text below it. A looping
 * animation feeds its value into phase and asks for a repaint, and paintEvent turns that phase
 * into a vertical offset through loadingGlyphPulseOffset. The text comes from the language service
 * and is fetched again by refreshTexts.
 */
#include "ui/loading_state_widget.h"

#include "services/language_service.h"

#include <QLabel>
#include <QPainter>
#include <QPolygonF>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

class AnimatedLoadingGlyphWidget : public QWidget {
public:
    explicit AnimatedLoadingGlyphWidget(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("loadingGlyph"));
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(92, 72);
        animation = new QVariantAnimation(this);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setDuration(1000);
        // -1 loops without end; the animation is a child of the glyph and goes away with it.
        animation->setLoopCount(-1);
        QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            phase = value.toDouble();
            QWidget::update();
        });
        animation->start();
    }
    ~AnimatedLoadingGlyphWidget() override = default;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Puts the origin at the centre, 4 pixels up: (46, 32) in the 92 x 72 widget. At the
        // widest offset of 12 the drawing spans y from 10 to 52.
        painter.translate(width() * 0.5, height() * 0.5 - 4);
        const double t = loadingGlyphPulseOffset(phase);

        painter.setBrush(QColor(QStringLiteral("#8E97AB")));
        // The diamonds overlap, so the paint order stacks them: the lower one first, the middle
        // one over it and the upper one last. Only the outer two move, in opposite directions by
        // t.
        painter.drawPolygon(QPolygonF({QPointF(0, t - 8), QPointF(20, t), QPointF(0, t + 8), QPointF(-20, t)}));
        painter.setBrush(QColor(QStringLiteral("#5ACCE6")));
        painter.drawPolygon(QPolygonF({QPointF(0, -10), QPointF(25, 0), QPointF(0, 10), QPointF(-25, 0)}));
        painter.setBrush(QColor(QStringLiteral("#8E97AB")));
        painter.drawPolygon(
            QPolygonF({QPointF(0, -t - 10), QPointF(25, -t), QPointF(0, 10 - t), QPointF(-25, -t)}));
    }

private:
    double phase = 0.0;
    QVariantAnimation* animation = nullptr;
};

} // namespace

double loadingGlyphPulseOffset(double phase)
{
    const double p = phase;
    // A triangle wave: phase 0.25 and 0.75 both give 10. Equal values at 0 and 1 let the loop
    // restart without a jump.
    return 8.0 + 4.0 * (p <= 0.5 ? 2.0 * p : 2.0 * (1.0 - p));
}

LoadingStateWidget::LoadingStateWidget(QWidget* parent)
    : QWidget(parent)
{
    setupUi();
}

LoadingStateWidget::~LoadingStateWidget() = default;

void LoadingStateWidget::refreshTexts() const
{
    if (textLabel)
        textLabel->setText(services::LanguageService::instance().text(QStringLiteral("common.loading")));
}

void LoadingStateWidget::setupUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    auto* glyph = new AnimatedLoadingGlyphWidget(this);
    layout->addWidget(glyph, 0, Qt::AlignHCenter);

    textLabel = new QLabel(this);
    textLabel->setAlignment(Qt::AlignCenter);
    textLabel->setStyleSheet(
        QStringLiteral("color: #7C8397; font-size: 11px; font-weight: 400; background: transparent;"));
    layout->addWidget(textLabel, 0, Qt::AlignHCenter);
    refreshTexts();
}
