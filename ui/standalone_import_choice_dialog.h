#pragma once

#include <QColor>
#include <QDialog>
#include <QPixmap>
#include <QString>

class QLabel;
class QPushButton;

namespace app::standalone::ui {

// The modal question before an import: files (1) or a whole folder (2); 0 when closed.
class StandaloneImportChoiceDialog : public QDialog {
public:
    static constexpr int kNoChoice = 0;
    static constexpr int kFiles = 1;
    static constexpr int kFolder = 2;

    static int showDialog(QWidget* parent);

    explicit StandaloneImportChoiceDialog(QWidget* parent);
    ~StandaloneImportChoiceDialog() override;

    // The SVG icon drawn in one colour at the logical size; null when it cannot be drawn.
    QPixmap buildIconPixmap(const QString& iconName, const QColor& colour, int logicalSize) const;

private:
    void setupUi();

    int choice = kNoChoice;
    QLabel* iconLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QPushButton* closeButton = nullptr;
    QPushButton* filesButton = nullptr;
    QPushButton* folderButton = nullptr;
};

} // namespace app::standalone::ui
