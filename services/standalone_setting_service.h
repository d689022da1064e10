#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>
#include <QStringList>
#include <Qt>

#include <functional>

namespace services {

// The action a keyboard shortcut triggers. The enumerator names are also the names under
// which the bindings are stored.
enum class SettingShortcutEvent : int {
    ZoomIn = 0,
    ZoomOut = 1,
    PreviousImage = 2,
    NextImage = 3,
    FirstImage = 4,
    LastImage = 5,
    PreviousSeries = 6,
    NextSeries = 7,
    ToggleLeftPanel = 8,
    ToggleRightPanel = 9,
    ToggleToolPanel = 10,
    Length = 11,
    Bidirectional = 12,
    EllipticalROI = 13,
    CircleROI = 14,
    RectangleROI = 15,
    ArrowAnnotate = 16,
    PlanarFreehandROI = 17,
    ReferenceLine = 18,
    Fusion = 19,
    Link = 20,
    WindowLevel = 21,
    Pan = 22,
    Zoom = 23,
    Layout11 = 24,
    Layout12 = 25,
    Layout13 = 26,
    Layout21 = 27,
    Layout22 = 28,
    Layout23 = 29,
    Layout31 = 30,
    Layout32 = 31,
    Layout33 = 32,
    Rotate90 = 33,
    Rotate180 = 34,
    Rotate270 = 35,
    Invert = 36,
    Reset = 37,
    Play = 38,
    Mpr = 39,
    StackScroll = 40,
    Angle = 41,
    DragProbe = 42,
    Magnify = 43,
    ScreenShot = 44,
    Setting = 45,
};

// A modifier key of a keyboard shortcut.
enum class KeyboardControl : int {
    Ctrl = 0,
    Shift = 1,
    Alt = 2,
};

// One keyboard binding.
struct SettingShortcutItem
{
    SettingShortcutEvent event = SettingShortcutEvent::ZoomIn;
    QString name;                    // the event's stored name
    int key = 0;                     // a Qt::Key code; 0 when the binding is cleared
    QList<KeyboardControl> controls; // in the order recorded
    bool hasClash = false;           // another item of the same list has the same key sequence
};

// The drag tools that can be bound to a modifier key and a mouse button.
enum class ImagingPointerShortcutEvent : int {
    WindowLevel = 0,
    Pan = 1,
    Zoom = 2,
};

enum class ImagingPointerModifier : int {
    None = 0, // the tool has no pointer binding
    Ctrl = 1,
    Shift = 2,
    Alt = 3,
};

enum class ImagingPointerAction : int {
    LeftDrag = 0,
    RightDrag = 1,
};

// One pointer binding. Values read from the store outside the enumerations are kept as they are.
struct ImagingPointerShortcutItem
{
    ImagingPointerShortcutEvent event = ImagingPointerShortcutEvent::WindowLevel;
    QString name;
    ImagingPointerModifier modifier = ImagingPointerModifier::None;
    ImagingPointerAction action = ImagingPointerAction::LeftDrag;
    bool hasClash = false; // another item of the same list has the same button and modifier
};

// The saved layout state of the main window.
struct StandaloneUiState
{
    int defaultGridRows = 1; // 1 to 3
    int defaultGridCols = 1; // 1 to 3
    QString primaryToolButtonId = QStringLiteral("window-level");
    bool leftPanelVisible = true;
    bool rightPanelVisible = true;
    bool toolPanelVisible = true;
};

// Holder of every persistent preference: language, overlay switches, default PT/NM inversion,
// ruler, layout state and the keyboard and pointer shortcuts. Everything is read from the
// settings store once, when instance() is first called, and answered from memory; setters
// write their keys back at once. GUI thread only.
class SettingService
{
public:
    static SettingService& instance();

    SettingService(const SettingService&) = delete;
    SettingService& operator=(const SettingService&) = delete;

    // Preferences.
    QString language() const { return m_language; }
    bool viewportOverlayVisible() const { return m_viewportOverlayVisible; }
    bool overlayPatientInfoVisible() const { return m_overlayPatientInfoVisible; }
    bool overlayStudyInfoVisible() const { return m_overlayStudyInfoVisible; }
    bool overlayViewportStatusVisible() const { return m_overlayViewportStatusVisible; }
    bool overlayOrientationMarkerVisible() const { return m_overlayOrientationMarkerVisible; }
    bool overlayMousePositionVisible() const { return m_overlayMousePositionVisible; }
    bool overlayMouseValueVisible() const { return m_overlayMouseValueVisible; }
    bool defaultInvertForPtNm() const { return m_defaultInvertForPtNm; }
    bool rulerVisible() const { return m_rulerVisible; }
    StandaloneUiState savedStandaloneUiState() const { return m_standaloneUiState; }

    // Trims; blank means "auto". Writes only when the value changes.
    void setLanguage(const QString& language);
    // Each writes its one key, only when the value changes.
    void setViewportOverlayVisible(bool visible);
    void setOverlayPatientInfoVisible(bool visible);
    void setOverlayStudyInfoVisible(bool visible);
    void setOverlayViewportStatusVisible(bool visible);
    void setOverlayOrientationMarkerVisible(bool visible);
    void setOverlayMousePositionVisible(bool visible);
    void setOverlayMouseValueVisible(bool visible);
    void setDefaultInvertForPtNm(bool invert);
    void setRulerVisible(bool visible);

    // Layout-state savers: each changes the held state and writes all six keys.
    void saveStandaloneDefaultGridLayout(int rows, int cols); // each clamped to 1..3
    void saveStandalonePrimaryToolButtonId(const QString& id); // a blank id is ignored
    void saveStandaloneLeftPanelVisible(bool visible);
    void saveStandaloneRightPanelVisible(bool visible);
    void saveStandaloneToolPanelVisible(bool visible);

    // True when the default-invert switch is on and the modality is PT or NM (any case, blanks ignored).
    bool isDefaultInvertForModality(const QString& modality) const;

    // Keyboard shortcut lists: saved (in force) and editing (what the settings page shows).
    QList<SettingShortcutItem> savedShortcutItems() const { return m_savedShortcutItems; }
    QList<SettingShortcutItem> editingShortcutItems() const { return m_editingShortcutItems; }
    // Pointer shortcut lists.
    QList<ImagingPointerShortcutItem> savedImagingPointerShortcutItems() const { return m_savedImagingPointerShortcutItems; }
    QList<ImagingPointerShortcutItem> editingImagingPointerShortcutItems() const { return m_editingImagingPointerShortcutItems; }

    // Keyboard shortcut model.
    QString shortcutEventName(SettingShortcutEvent event) const;
    QString keyDescription(int key) const;
    static QString controlDescription(KeyboardControl control);
    static Qt::KeyboardModifiers modifiersForControls(const QList<KeyboardControl>& controls);
    QStringList shortcutKeyTexts(const SettingShortcutItem& item) const;
    QString shortcutDescription(const SettingShortcutItem& item) const;
    QKeySequence keySequenceForItem(const SettingShortcutItem& item) const;
    bool isSupportedKey(int key, Qt::KeyboardModifiers modifiers) const;
    // Records a captured key press; false, item unchanged, when the press may not be a shortcut.
    bool updateItemWithKeyEvent(SettingShortcutItem& item, int key, Qt::KeyboardModifiers modifiers) const;
    void clearShortcutItem(SettingShortcutItem& item) const;
    void updateClashStates(QList<SettingShortcutItem>& items) const;
    void updateEditingShortcutItems(const QList<SettingShortcutItem>& items);
    static QList<SettingShortcutItem> buildDefaultShortcutItems();
    QList<SettingShortcutItem> loadShortcutItems() const;

    // Pointer shortcut model.
    QString imagingPointerShortcutEventName(ImagingPointerShortcutEvent event) const;
    QString imagingPointerModifierDescription(ImagingPointerModifier modifier) const;
    QString imagingPointerActionDescription(ImagingPointerAction action) const;
    QList<ImagingPointerModifier> imagingPointerModifierOptions() const;
    QList<ImagingPointerAction> imagingPointerActionOptions() const;
    static QList<ImagingPointerShortcutItem> buildDefaultImagingPointerShortcutItems();
    QList<ImagingPointerShortcutItem> loadImagingPointerShortcutItems() const;
    void updateImagingPointerClashStates(QList<ImagingPointerShortcutItem>& items) const;
    void updateEditingImagingPointerShortcutItems(const QList<ImagingPointerShortcutItem>& items);

    // Editing of both lists together.
    void resetEditingToSaved();
    void resetEditingToDefault();
    // Commits both editing lists to the saved lists and the store; false, nothing changed, on a clash.
    bool saveEditingToMemory();
    void saveShortcutItems() const;

    // Told (on the writing thread, the GUI thread) when the settings store refuses a write, once
    // until a write succeeds again: the store's file. The values stay in memory for the run.
    using WriteFailureHandler = std::function<void(const QString& storePath)>;
    static void setWriteFailureHandler(WriteFailureHandler handler);
    // Makes the settings store private to the user whatever the umask: its file 0600 (created
    // empty when missing, so that every later write keeps the mode) in a folder created 0700.
    // Called at start, once the application is named.
    static void makeStorePrivate();

private:
    // Tests build fresh instances over their own store through this class.
    friend class SettingServiceTestAccess;

    SettingService();

    QString loadLanguage() const;
    void saveLanguage(const QString& language) const;
    bool loadViewportOverlayVisible() const;
    void saveViewportOverlayVisible(bool visible) const;
    bool loadOverlayPatientInfoVisible() const;
    void saveOverlayPatientInfoVisible(bool visible) const;
    bool loadOverlayStudyInfoVisible() const;
    void saveOverlayStudyInfoVisible(bool visible) const;
    bool loadOverlayViewportStatusVisible() const;
    void saveOverlayViewportStatusVisible(bool visible) const;
    bool loadOverlayOrientationMarkerVisible() const;
    void saveOverlayOrientationMarkerVisible(bool visible) const;
    bool loadOverlayMousePositionVisible() const;
    void saveOverlayMousePositionVisible(bool visible) const;
    bool loadOverlayMouseValueVisible() const;
    void saveOverlayMouseValueVisible(bool visible) const;
    bool loadDefaultInvertForPtNm() const;
    void saveDefaultInvertForPtNm(bool invert) const;
    bool loadRulerVisible() const;
    void saveRulerVisible(bool visible) const;
    StandaloneUiState loadStandaloneUiState() const;
    void persistStandaloneUiState() const;

    QList<SettingShortcutItem> m_defaultShortcutItems;
    QList<ImagingPointerShortcutItem> m_defaultImagingPointerShortcutItems;
    QList<SettingShortcutItem> m_savedShortcutItems;
    QList<ImagingPointerShortcutItem> m_savedImagingPointerShortcutItems;
    QList<SettingShortcutItem> m_editingShortcutItems;
    QList<ImagingPointerShortcutItem> m_editingImagingPointerShortcutItems;
    QString m_language;
    bool m_viewportOverlayVisible = true;
    bool m_overlayPatientInfoVisible = true;
    bool m_overlayStudyInfoVisible = true;
    bool m_overlayViewportStatusVisible = true;
    bool m_overlayOrientationMarkerVisible = true;
    bool m_overlayMousePositionVisible = true;
    bool m_overlayMouseValueVisible = true;
    bool m_defaultInvertForPtNm = false;
    bool m_rulerVisible = false;
    StandaloneUiState m_standaloneUiState;
};

} // namespace services
