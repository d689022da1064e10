#pragma once

#include <QWidget>

class QTimer;

// The views' loading indicator: a turning arc on a faint track, 28 x 28 pixels centred in the
// widget, a step of 30 degrees every 80 ms from creation on. Lets the mouse through.
class LoadingSpinner : public QWidget {
public:
    explicit LoadingSpinner(QWidget* parent);
    ~LoadingSpinner() override;

    int currentAngle() const { return angle; }
    // The 28 x 28 square the arc is drawn in; its pen reaches 1.5 pixels beyond.
    QRectF arcSquare() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int angle = 0; // start of the moving arc, degrees, 0..359
    QTimer* timer;
};
