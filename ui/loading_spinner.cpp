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
        // Only the arc changes. Over a GL view every repaint composes the whole window again, but
        // a small dirty area keeps the repaint and the texture upload behind it small.
        update(arcSquare().adjusted(-3.0, -3.0, 3.0, 3.0).toAlignedRect());
    });
    timer->start(80);
}

LoadingSpinner::~LoadingSpinner() = default;

QRectF LoadingSpinner::arcSquare() const
{
    return QRectF((width() - 44) / 2.0 + 8.0, (height() - 44) / 2.0 + 8.0, 28.0, 28.0);
}

void LoadingSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF square = arcSquare();
    painter.setPen(QPen(QColor(70, 82, 94, 150), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter.drawArc(square, 0, 5760);
    painter.setPen(QPen(QColor(QStringLiteral("#20D7E5")), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter.drawArc(square, angle * 16, 1680);
}
