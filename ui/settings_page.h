#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <Qt>

#include <cstdint>
#include <functional>
#include <utility>

class QAbstractButton;
class QFrame;
class QKeyEvent;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class SettingsSelectButton;

// The preferences the General section shows.
struct SettingsGeneralData {
    QString language = QStringLiteral("auto"); // "auto" or a language code
    bool defaultInvertForPtNm = false;
    bool rulerVisible = false;
    bool viewportOverlayVisible = true; // master switch of the six below
    bool overlayPatientInfoVisible = true;
    bool overlayStudyInfoVisible = true;
    bool overlayViewportStatusVisible = true;
    bool overlayOrientationMarkerVisible = true;
    bool overlayMousePositionVisible = true;
    bool overlayMouseValueVisible = true;
};

// What the Storage section shows; a negative value is still being calculated.
struct SettingsStorageSummaryData {
    std::int32_t studyCount = -1;
    std::int32_t seriesCount = -1;
    std::int32_t instanceCount = -1;
    std::int32_t measurementCount = -1;
    std::int32_t fileCount = -1;
    std::int64_t totalSizeBytes = -1;
};

// The memory the caches may hold, as the Storage section shows it; a value of 0 or less is unknown.
struct SettingsCacheBudgetData {
    std::int64_t physicalMemoryBytes = 0;
    std::int64_t imageBytes = 0;
    std::int64_t volumeBytes = 0;
    std::int64_t frameAndFileBytes = 0;
};

// One row of the Shortcuts section, already translated by its owner.
struct SettingsShortcutPreviewRowData {
    QString groupTitle;  // rows with equal titles share a card; empty means "Other"
    QString id;          // handed back in every callback of the row
    QString title;
    QString description; // no second line when empty
    QString shortcutText; // key names joined by "+", used only when keycapTexts is empty
    QStringList keycapTexts;
    QString pointerText;     // a pill after the keycaps; none when empty
    QString pointerIconName; // that pill's icon under "icons/"
    bool changeable = false; // a keyboard row shows the Change button
    bool capturing = false;  // this row captures a key: its button reads "Press shortcut"
    bool pointerRow = false; // modifier and action selectors instead of keycaps
    int modifierValue = 0;
    QList<std::pair<int, QString>> modifierOptions;
    int actionValue = 0;
    QList<std::pair<int, QString>> actionOptions;
    bool actionEnabled = false;
    bool conflict = false;
};

// The full-window settings view: a sidebar with a back button and the General, Shortcuts and
// Storage sections. It holds no settings: its owner pushes the values in and gets every user
// action through the callbacks below, then pushes the stored values back. Section ids are 0
// (General), 1 (Shortcuts) and 3 (Storage). GUI thread only.
class SettingsPage : public QWidget {
public:
    explicit SettingsPage(QWidget* parent = nullptr);
    ~SettingsPage() override;

    // Rebuilds the whole page in the active language, keeping the current section.
    void refreshTexts();
    void updateSelectedSectionToGeneral();
    // Unknown ids change nothing.
    void selectSection(int id);
    int currentSectionIndex() const;
    void rebuildContent(int id);
    void resetWidgetPointers();

    void updateGeneralSettings(const SettingsGeneralData& data);
    void updateGeneralSettingControls() const;
    void updateStorageSummary(const SettingsStorageSummaryData& data);
    void updateStorageSummaryLabels() const;
    void updateCacheBudgets(const SettingsCacheBudgetData& data);
    void updateShortcutRows(const QList<SettingsShortcutPreviewRowData>& rows);

    // What the page last showed or was given.
    const SettingsGeneralData& generalSettingsData() const { return generalSettings; }
    const SettingsStorageSummaryData& storageSummaryData() const { return storageSummary; }
    const SettingsCacheBudgetData& cacheBudgetData() const { return cacheBudgets; }
    // The Storage section's line of cache budgets; null while the section is not built.
    QLabel* cacheBudgetLabel() const { return cacheBudgetsLabel; }
    const QList<SettingsShortcutPreviewRowData>& shortcutRowsData() const { return shortcutRows; }
    QString editingShortcutId() const { return editingShortcutRowId; }

    void updateBackClickedCallback(std::function<void()> callback);
    void updateStorageClearClickedCallback(std::function<void()> callback);
    void updateShortcutChangeClickedCallback(std::function<void(const QString&)> callback);
    void updateShortcutKeyPressedCallback(std::function<void(const QString&, int, Qt::KeyboardModifiers)> callback);
    void updatePointerModifierChangedCallback(std::function<void(const QString&, int)> callback);
    void updatePointerActionChangedCallback(std::function<void(const QString&, int)> callback);
    void updateRestoreDefaultShortcutsClickedCallback(std::function<void()> callback);
    void updateViewportOverlayVisibleChangedCallback(std::function<void(bool)> callback);
    void updateLanguageChangedCallback(std::function<void(const QString&)> callback);
    void updateDefaultInvertForPtNmChangedCallback(std::function<void(bool)> callback);
    void updateRulerVisibleChangedCallback(std::function<void(bool)> callback);
    void updateOverlayPatientInfoVisibleChangedCallback(std::function<void(bool)> callback);
    void updateOverlayStudyInfoVisibleChangedCallback(std::function<void(bool)> callback);
    void updateOverlayViewportStatusVisibleChangedCallback(std::function<void(bool)> callback);
    void updateOverlayOrientationMarkerVisibleChangedCallback(std::function<void(bool)> callback);
    void updateOverlayMousePositionVisibleChangedCallback(std::function<void(bool)> callback);
    void updateOverlayMouseValueVisibleChangedCallback(std::function<void(bool)> callback);

protected:
    // While a row captures, every key press goes to the key callback as it comes.
    void keyPressEvent(QKeyEvent* event) override;
    // While a row captures, the window's shortcuts and focus keys leave the keys to the capture.
    bool event(QEvent* event) override;

private:
    void setupUi();
    bool capturingShortcutKey() const;
    QWidget* addSidebarView(QWidget* parent);
    QAbstractButton* addSectionButton(const QString& title, int id, QWidget* parent);
    QWidget* addDetailView(QWidget* parent);
    QScrollArea* addScrollableSectionContainer(QWidget* content, QWidget* parent, Qt::Alignment alignment) const;

    QWidget* addGeneralSectionView(QWidget* parent);
    QWidget* addStorageSectionView(QWidget* parent);
    QWidget* addShortcutSectionView(QWidget* parent);
    QWidget* addShortcutActionsView(QWidget* parent);
    void rebuildShortcutRows();
    QFrame* addShortcutGroupCard(const QString& title, const QList<SettingsShortcutPreviewRowData>& rows,
                                 QWidget* parent);
    QWidget* addShortcutValueView(const SettingsShortcutPreviewRowData& row, QWidget* parent);

    QList<QAbstractButton*> sectionButtons;
    QStackedWidget* detailStack = nullptr;
    QVBoxLayout* shortcutRowsLayout = nullptr;
    QList<SettingsShortcutPreviewRowData> shortcutRows;
    QString editingShortcutRowId;
    SettingsStorageSummaryData storageSummary;
    SettingsCacheBudgetData cacheBudgets;
    SettingsGeneralData generalSettings;
    QLabel* storageSummaryLabel = nullptr;
    QLabel* cacheBudgetsLabel = nullptr;
    SettingsSelectButton* languageSelect = nullptr;
    QPushButton* defaultInvertForPtNmSwitch = nullptr;
    QPushButton* rulerVisibleSwitch = nullptr;
    QPushButton* viewportOverlaySwitch = nullptr;
    QPushButton* overlayPatientInfoSwitch = nullptr;
    QPushButton* overlayStudyInfoSwitch = nullptr;
    QPushButton* overlayViewportStatusSwitch = nullptr;
    QPushButton* overlayOrientationMarkerSwitch = nullptr;
    QPushButton* overlayMousePositionSwitch = nullptr;
    QPushButton* overlayMouseValueSwitch = nullptr;
    QWidget* overlayGroupCard = nullptr;

    std::function<void()> backClickedCallback;
    std::function<void()> storageClearClickedCallback;
    std::function<void(const QString&)> shortcutChangeClickedCallback;
    std::function<void(const QString&, int, Qt::KeyboardModifiers)> shortcutKeyPressedCallback;
    std::function<void(const QString&, int)> pointerModifierChangedCallback;
    std::function<void(const QString&, int)> pointerActionChangedCallback;
    std::function<void()> restoreDefaultShortcutsClickedCallback;
    std::function<void(bool)> viewportOverlayVisibleChangedCallback;
    std::function<void(const QString&)> languageChangedCallback;
    std::function<void(bool)> defaultInvertForPtNmChangedCallback;
    std::function<void(bool)> rulerVisibleChangedCallback;
    std::function<void(bool)> overlayPatientInfoVisibleChangedCallback;
    std::function<void(bool)> overlayStudyInfoVisibleChangedCallback;
    std::function<void(bool)> overlayViewportStatusVisibleChangedCallback;
    std::function<void(bool)> overlayOrientationMarkerVisibleChangedCallback;
    std::function<void(bool)> overlayMousePositionVisibleChangedCallback;
    std::function<void(bool)> overlayMouseValueVisibleChangedCallback;
};
