#pragma once

#include <QWidget>

class QLabel;

// Placeholder page of the left panel when there is nothing to list: a picture and one grey line.
class EmptyStateWidget : public QWidget {
public:
    explicit EmptyStateWidget(const QString& message, QWidget* parent = nullptr);
    ~EmptyStateWidget() override;

    void update(const QString& message) const;

private:
    void setupUi();

    QLabel* messageLabel = nullptr;
};
