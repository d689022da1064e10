#include "ui/loading_spinner.h"

#include <QPainter>
#include <QTimer>

LoadingSpinner::LoadingSpinner(QWidget* parent)
    : QWidget(parent)
    , timer(new QTimer(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QObject::connect(timer, &QTimer::timeout, this, [this] {
        angle = (angle + 30) % 360;
        update();
    });
    timer->start(80);
}

LoadingSpinner::~LoadingSpinner() = default;

void LoadingSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF square((width() - 44) / 2.0 + 8.0, (height() - 44) / 2.0 + 8.0, 28.0, 28.0);
    painter.setPen(QPen(QColor(70, 82, 94, 150), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter.drawArc(square, 0, 5760);
    painter.setPen(QPen(QColor(QStringLiteral("#20D7E5")), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter.drawArc(square, angle * 16, 1680);
}
