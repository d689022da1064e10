#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

// A line above the study list while the library changes: what runs (or waits), a bar with
// "done / total" (busy when the total is not known yet) and a Cancel button. Hidden when idle.
class LibraryTaskProgressWidget : public QWidget {
public:
    explicit LibraryTaskProgressWidget(QWidget* parent = nullptr);

    // total 0 shows a busy bar; cancellable shows the Cancel button.
    void updateProgress(const QString& text, int done, int total, bool cancellable);
    void hideProgress();
    void setCancelClickedHandler(std::function<void()> handler);
    void refreshTexts();

    QLabel* textLabel() const { return label; }
    QProgressBar* progressBar() const { return bar; }
    QPushButton* cancelButton() const { return cancel; }

private:
    QLabel* label = nullptr;
    QProgressBar* bar = nullptr;
    QPushButton* cancel = nullptr;
    std::function<void()> cancelClicked;
};
