#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <cstdint>

class QLabel;
class QListWidget;
class QPushButton;

namespace app::standalone::ui {

// Selects the icon only; any other value shows the Info icon.
enum class StandaloneMessageDialogType : std::int32_t {
    Info = 0,
    Success = 1,
    Warning = 2,
    Error = 3,
    Question = 4,
};

// Texts are shown as given, trimmed; a blank one gets its translated fallback.
struct StandaloneMessageDialogOptions {
    StandaloneMessageDialogType type = StandaloneMessageDialogType::Info;
    QString title;
    QString message;
    QString confirmText;
    QString cancelText;
    bool showCancelButton = false;
    // Rows listed under the message in a scrolling list (one item each, all reachable however
    // many), with a tool tip each where detailToolTips has one.
    QStringList detailRows;
    QStringList detailToolTips;
};

// The one modal notice and confirmation box. GUI thread only.
class StandaloneMessageDialog : public QDialog {
public:
    // Runs the dialog modally; true when the user confirmed.
    static bool showDialog(QWidget* parent, const StandaloneMessageDialogOptions& options);

    StandaloneMessageDialog(StandaloneMessageDialogOptions options, QWidget* parent);
    ~StandaloneMessageDialog() override;

    QString iconFileName() const;
    QPixmap buildIconPixmap() const;

private:
    void setupUi();

    StandaloneMessageDialogOptions options;
    QLabel* iconLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QListWidget* detailList = nullptr;
    QPushButton* cancelButton = nullptr;
    QPushButton* confirmButton = nullptr;
};

} // namespace app::standalone::ui
