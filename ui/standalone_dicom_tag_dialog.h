#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace app::standalone::ui {

// One display row of a data set's attribute tree.
struct StandaloneDicomTagItem {
    QString tag;      // "(0008,103E)", "Item 3", or empty for the depth marker
    QString keyword;  // dictionary keyword or name; empty for items
    QString vr;       // empty for items and the depth marker
    QString value;    // display text, whole (the dialog elides it in its cell)
    QList<StandaloneDicomTagItem> children;
};

// The attribute tree of one frame in a four-column tree with a delayed search filter: matching
// rows in the accent colour, their ancestors shown and expanded, the rest hidden. Not modal;
// owns its copy of the tree.
class StandaloneDicomTagDialog : public QDialog {
public:
    StandaloneDicomTagDialog(QList<StandaloneDicomTagItem> items, QWidget* parent);
    ~StandaloneDicomTagDialog() override;

    void refreshTexts();
    void rebuildTagTree();
    void applyFilter();
    void scheduleFilter();

    static bool matchesKeyword(const QTreeWidgetItem* item, const QString& keyword);
    // The row's value as built, every line of it; the cell shows it on one line, cut when long.
    static QString wholeValue(const QTreeWidgetItem* item);

    // For tests: the widgets the user sees.
    QLineEdit* searchField() const { return searchEdit; }
    QTreeWidget* tree() const { return tagTree; }
    QLabel* emptyTextLabel() const { return emptyLabel; }
    QTimer* filterDelayTimer() const { return filterTimer; }
    QPlainTextEdit* wholeValueView() const { return valueView; }

private:
    void setupUi();
    void appendTagItem(QTreeWidgetItem* parent, const StandaloneDicomTagItem& item) const;
    bool updateTreeItemFilter(QTreeWidgetItem* item, const QString& keyword) const;

    QList<StandaloneDicomTagItem> tagItems;
    QLineEdit* searchEdit = nullptr;
    QTimer* filterTimer = nullptr;
    QTreeWidget* tagTree = nullptr;
    QLabel* emptyLabel = nullptr;
    QPlainTextEdit* valueView = nullptr;
    QPushButton* okButton = nullptr;
};

} // namespace app::standalone::ui
