#pragma once

#include <QWidget>

class QLabel;

// Loading placeholder: three pulsing diamonds above the "Loading" text.
class LoadingStateWidget : public QWidget {
public:
    explicit LoadingStateWidget(QWidget* parent = nullptr);
    ~LoadingStateWidget() override;

    void refreshTexts() const;

private:
    void setupUi();

    QLabel* textLabel = nullptr;
};

// The diamond offset for an animation phase in 0..1: 8 at both ends, 12 half way.
double loadingGlyphPulseOffset(double phase);
