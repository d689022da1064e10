/*
 * Keeps the user's preferences, window layout and shortcuts in memory and mirrors them to the
 * default QSettings store. The single SettingService loads its values when first asked for; after
 * that a setter changes the member first and then writes it through finishWrite, which syncs and
 * reports failures. Shortcuts exist as default, saved and editing lists, and edits reach the saved
 * lists and the store only through saveEditingToMemory, which refuses clashes. Clash flags are
 * worked out from keys and modifiers each time a list is loaded or replaced, so they are not
 * stored.
 */
#include "services/standalone_setting_service.h"

#include "services/standalone/standalone_library_files.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QVariant>

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <utility>

namespace services {

namespace {

// The layout keys below are relative to this group, so a reader or writer must call beginGroup
// with it first. Changing a group or key text makes values already stored under the old one fall
// back to their defaults.
const QString kStandaloneUiGroup = QStringLiteral("standalone/ui");
const QString kDefaultGridRowsKey = QStringLiteral("defaultGridRows");
const QString kDefaultGridColsKey = QStringLiteral("defaultGridCols");
const QString kPrimaryToolButtonIdKey = QStringLiteral("primaryToolButtonId");
const QString kLeftPanelVisibleKey = QStringLiteral("leftPanelVisible");
const QString kRightPanelVisibleKey = QStringLiteral("rightPanelVisible");
const QString kToolPanelVisibleKey = QStringLiteral("toolPanelVisible");

const QString kAutoLanguage = QStringLiteral("auto");
const QString kDefaultPrimaryToolButtonId = QStringLiteral("window-level");

// Keeps a grid dimension within 1 to 3, on loading as well as on saving: 0 or -2 becomes 1, 2
// stays 2 and 7 becomes 3. Text that is no number arrives here as 0 and so also gives 1.
int clampGridSize(int value)
{
    if (value <= 0)
        return 1;
    return value > 3 ? 3 : value;
}

// The handler told about a failed write, and whether the store has failed since its last good write.
struct WriteFailureState {
    // May be empty; finishWrite checks before calling it.
    SettingService::WriteFailureHandler handler;
    // Set by the first failed write and reset by the next good one, so a run of failures calls the
    // handler once.
    bool failing = false;
};

// One state for all writes, whichever QSettings object made them: a failure while saving the
// language also silences the report of a failed shortcut save that follows it.
WriteFailureState& writeFailureState()
{
    static WriteFailureState state;
    return state;
}

// Writes what the object holds to the store; a store that refuses (read-only, full, damaged) is
// reported once until a write succeeds again. The values stay in memory either way.
void finishWrite(QSettings& settings)
{
    // setValue only changes the object's memory. Syncing now makes the status below tell about
    // this write instead of leaving the error to a later, unseen flush.
    settings.sync();
    WriteFailureState& state = writeFailureState();
    if (settings.status() == QSettings::NoError) {
        state.failing = false;
        return;
    }
    // Each failed write is logged, also those the handler is not told about.
    qWarning().noquote() << "设置写入失败" << ("file=" + settings.fileName())
                         << ("status=" + QString::number(int(settings.status())));
    if (state.failing)
        return;
    // Set before the handler runs, so a handler that itself saves a setting and fails again
    // returns above instead of calling itself without end.
    state.failing = true;
    if (state.handler)
        state.handler(settings.fileName());
}

// A missing key gives defaultValue. An INI store hands back text, where toBool takes an empty
// text, "0" and "false" as false and other text as true.
bool readSwitch(const QString& key, bool defaultValue)
{
    QSettings settings;
    return settings.value(key, defaultValue).toBool();
}

// Each switch is synced on its own, so it is on disk, or its failure reported, by the time the
// setter returns.
void writeSwitch(const QString& key, bool value)
{
    QSettings settings;
    settings.setValue(key, value);
    finishWrite(settings);
}

// The INI store on Linux reads an unquoted "0,1" back as a list; a hand-edited file may hold one.
QString storedText(const QVariant& value)
{
    // toString() on a list of two entries gives an empty text, which would lose the modifiers.
    // Joining restores the form controlsFromText expects: the list "0", "1" becomes "0,1" again.
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(u',');
    return value.toString();
}

// Turns an event into its fixed English name by using the enum value as index: 0 gives "ZoomIn",
// 45 gives "Setting". The name is also part of the store path, so changing one leaves the user's
// stored shortcut for that event unread.
QString settingShortcutEventName(SettingShortcutEvent event)
{
    // Must follow the order of SettingShortcutEvent. The assert below catches a changed number of
    // names, but not two names that swapped places.
    static const char* const names[] = {
        "ZoomIn", "ZoomOut", "PreviousImage", "NextImage", "FirstImage", "LastImage",
        "PreviousSeries", "NextSeries", "ToggleLeftPanel", "ToggleRightPanel", "ToggleToolPanel",
        "Length", "Bidirectional", "EllipticalROI", "CircleROI", "RectangleROI", "ArrowAnnotate",
        "PlanarFreehandROI", "ReferenceLine", "Fusion", "Link", "WindowLevel", "Pan", "Zoom",
        "Layout11", "Layout12", "Layout13", "Layout21", "Layout22", "Layout23", "Layout31",
        "Layout32", "Layout33", "Rotate90", "Rotate180", "Rotate270", "Invert", "Reset", "Play",
        "Mpr", "StackScroll", "Angle", "DragProbe", "Magnify", "ScreenShot", "Setting",
    };
    static_assert(std::size(names) == 46);
    // A value cast from a bad number can lie outside the enum, so the index is checked before the
    // table is read; such an event has an empty name.
    const int index = int(event);
    if (index < 0 || index >= int(std::size(names)))
        return QString();
    return QString::fromLatin1(names[index]);
}

// These names are part of the pointer shortcuts' store paths, so they must stay as they are for
// stored values to be found.
QString pointerShortcutEventName(ImagingPointerShortcutEvent event)
{
    switch (event) {
    case ImagingPointerShortcutEvent::WindowLevel: return QStringLiteral("WindowLevel");
    case ImagingPointerShortcutEvent::Pan: return QStringLiteral("Pan");
    case ImagingPointerShortcutEvent::Zoom: return QStringLiteral("Zoom");
    }
    return QString();
}

// Writes the modifiers as their enum numbers in list order: values 0 and 2 give "0,2", and no
// modifiers give an empty text. The numbers are what is stored, so renumbering KeyboardControl
// would change the meaning of saved shortcuts.
QString controlsToText(const QList<KeyboardControl>& controls)
{
    QStringList parts;
    parts.reserve(controls.size());
    for (const KeyboardControl control : controls)
        parts.append(QString::number(int(control)));
    return parts.join(u',');
}

// The reverse of controlsToText, forgiving about bad entries: "0,x,,7,2" gives the values 0 and 2.
// An empty text gives no modifiers.
QList<KeyboardControl> controlsFromText(const QString& text)
{
    QList<KeyboardControl> controls;
    const QStringList parts = text.split(u',', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        // Only 0 to 2 may be cast to KeyboardControl. A further enumerator needs this limit
        // raised, or it would be written and then dropped on the next load.
        if (ok && value >= 0 && value <= 2)
            controls.append(KeyboardControl(value));
    }
    return controls;
}

// Ends in a slash so that callers just add "key" or "controls", as in
// "standalone/shortcuts/keyboard/Reset/key". The item's name must be set, since it alone keeps the
// items apart.
QString keyboardItemPath(const SettingShortcutItem& item)
{
    return QStringLiteral("%1/%2/").arg(QStringLiteral("standalone/shortcuts/keyboard"), item.name);
}

// Built like the keyboard path but under its own branch, because "Pan", "Zoom" and "WindowLevel"
// are names in both event tables.
QString imagingPointerItemPath(const ImagingPointerShortcutItem& item)
{
    return QStringLiteral("%1/%2/").arg(QStringLiteral("standalone/shortcuts/imagingPointer"), item.name);
}

// Two pointer items clash when this text is equal: action 0 with modifier 2 gives "0:2". Without a
// modifier it is empty, which the callers read as taking no part in the clash check.
QString imagingPointerConflictIdentity(const ImagingPointerShortcutItem& item)
{
    if (item.modifier == ImagingPointerModifier::None)
        return QString();
    return QStringLiteral("%1:%2").arg(int(item.action)).arg(int(item.modifier));
}

// Trusts the hasClash flags as they stand, so the matching update method has to run on the list
// first.
template <typename Item>
bool anyClash(const QList<Item>& items)
{
    for (const Item& item : items) {
        if (item.hasClash)
            return true;
    }
    return false;
}

} // namespace

// Built on the first call, and the constructor reads the store at once. The application's and
// organization's names must therefore be set before that, since a QSettings made without arguments
// picks its file by them.
SettingService& SettingService::instance()
{
    static SettingService service;
    return service;
}

SettingService::SettingService()
    : m_defaultShortcutItems(buildDefaultShortcutItems())
    , m_defaultImagingPointerShortcutItems(buildDefaultImagingPointerShortcutItems())
{
    // The default lists must be filled by now: both loaders start from a copy of them and replace
    // only what the store holds.
    m_savedShortcutItems = loadShortcutItems();
    m_savedImagingPointerShortcutItems = loadImagingPointerShortcutItems();
    // Editing starts out equal to the saved state, so saving without any edit changes nothing.
    m_editingShortcutItems = m_savedShortcutItems;
    m_editingImagingPointerShortcutItems = m_savedImagingPointerShortcutItems;

    m_language = loadLanguage();
    m_viewportOverlayVisible = loadViewportOverlayVisible();
    m_overlayPatientInfoVisible = loadOverlayPatientInfoVisible();
    m_overlayStudyInfoVisible = loadOverlayStudyInfoVisible();
    m_overlayViewportStatusVisible = loadOverlayViewportStatusVisible();
    m_overlayOrientationMarkerVisible = loadOverlayOrientationMarkerVisible();
    m_overlayMousePositionVisible = loadOverlayMousePositionVisible();
    m_overlayMouseValueVisible = loadOverlayMouseValueVisible();
    m_defaultInvertForPtNm = loadDefaultInvertForPtNm();
    m_rulerVisible = loadRulerVisible();

    m_standaloneUiState = loadStandaloneUiState();

    // Clashing shortcuts from the store are kept and only flagged; refusing them is left to
    // saveEditingToMemory.
    updateClashStates(m_savedShortcutItems);
    updateClashStates(m_editingShortcutItems);
    updateImagingPointerClashStates(m_savedImagingPointerShortcutItems);
    updateImagingPointerClashStates(m_editingImagingPointerShortcutItems);
}

// ---- Preferences --------------------------------------------------------------------------

QString SettingService::loadLanguage() const
{
    QSettings settings;
    return settings.value(QStringLiteral("standalone/general/language"), kAutoLanguage).toString();
}

void SettingService::saveLanguage(const QString& language) const
{
    QSettings settings;
    settings.setValue(QStringLiteral("standalone/general/language"), language);
    finishWrite(settings);
}

// Surrounding blanks are cut and a blank language means "auto", so "  " and "auto" are the same
// choice.
void SettingService::setLanguage(const QString& language)
{
    QString value = language.trimmed();
    if (value.isEmpty())
        value = kAutoLanguage;
    // Compared after trimming, so that choosing the current language again does not touch the
    // store.
    if (value == m_language)
        return;
    m_language = value;
    saveLanguage(m_language);
}

// Its key lies directly under "standalone/", not under "standalone/general/" like the other
// switches. Loader and saver must spell it alike, or the saved choice would not come back.
bool SettingService::loadViewportOverlayVisible() const
{
    return readSwitch(QStringLiteral("standalone/viewportOverlayVisible"), true);
}

void SettingService::saveViewportOverlayVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/viewportOverlayVisible"), visible);
}

bool SettingService::loadOverlayPatientInfoVisible() const
{
    return readSwitch(QStringLiteral("standalone/general/overlayPatientInfoVisible"), true);
}

void SettingService::saveOverlayPatientInfoVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/general/overlayPatientInfoVisible"), visible);
}

bool SettingService::loadOverlayStudyInfoVisible() const
{
    return readSwitch(QStringLiteral("standalone/general/overlayStudyInfoVisible"), true);
}

void SettingService::saveOverlayStudyInfoVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/general/overlayStudyInfoVisible"), visible);
}

bool SettingService::loadOverlayViewportStatusVisible() const
{
    return readSwitch(QStringLiteral("standalone/general/overlayViewportStatusVisible"), true);
}

void SettingService::saveOverlayViewportStatusVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/general/overlayViewportStatusVisible"), visible);
}

bool SettingService::loadOverlayOrientationMarkerVisible() const
{
    return readSwitch(QStringLiteral("standalone/general/overlayOrientationMarkerVisible"), true);
}

void SettingService::saveOverlayOrientationMarkerVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/general/overlayOrientationMarkerVisible"), visible);
}

bool SettingService::loadOverlayMousePositionVisible() const
{
    return readSwitch(QStringLiteral("standalone/general/overlayMousePositionVisible"), true);
}

void SettingService::saveOverlayMousePositionVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/general/overlayMousePositionVisible"), visible);
}

bool SettingService::loadOverlayMouseValueVisible() const
{
    return readSwitch(QStringLiteral("standalone/general/overlayMouseValueVisible"), true);
}

void SettingService::saveOverlayMouseValueVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/general/overlayMouseValueVisible"), visible);
}

// Off unless the user turned it on, unlike the overlay switches, which start visible.
bool SettingService::loadDefaultInvertForPtNm() const
{
    return readSwitch(QStringLiteral("standalone/general/defaultInvertForPtNm"), false);
}

void SettingService::saveDefaultInvertForPtNm(bool invert) const
{
    writeSwitch(QStringLiteral("standalone/general/defaultInvertForPtNm"), invert);
}

bool SettingService::loadRulerVisible() const
{
    return readSwitch(QStringLiteral("standalone/general/rulerVisible"), false);
}

void SettingService::saveRulerVisible(bool visible) const
{
    writeSwitch(QStringLiteral("standalone/general/rulerVisible"), visible);
}

// The switch setters share this pattern: an unchanged value returns without a disk write, and a
// new one goes into the member before it is saved, so it applies in this run even if the store
// refuses it.
void SettingService::setViewportOverlayVisible(bool visible)
{
    if (visible == m_viewportOverlayVisible)
        return;
    m_viewportOverlayVisible = visible;
    saveViewportOverlayVisible(visible);
}

void SettingService::setOverlayPatientInfoVisible(bool visible)
{
    if (visible == m_overlayPatientInfoVisible)
        return;
    m_overlayPatientInfoVisible = visible;
    saveOverlayPatientInfoVisible(visible);
}

void SettingService::setOverlayStudyInfoVisible(bool visible)
{
    if (visible == m_overlayStudyInfoVisible)
        return;
    m_overlayStudyInfoVisible = visible;
    saveOverlayStudyInfoVisible(visible);
}

void SettingService::setOverlayViewportStatusVisible(bool visible)
{
    if (visible == m_overlayViewportStatusVisible)
        return;
    m_overlayViewportStatusVisible = visible;
    saveOverlayViewportStatusVisible(visible);
}

void SettingService::setOverlayOrientationMarkerVisible(bool visible)
{
    if (visible == m_overlayOrientationMarkerVisible)
        return;
    m_overlayOrientationMarkerVisible = visible;
    saveOverlayOrientationMarkerVisible(visible);
}

void SettingService::setOverlayMousePositionVisible(bool visible)
{
    if (visible == m_overlayMousePositionVisible)
        return;
    m_overlayMousePositionVisible = visible;
    saveOverlayMousePositionVisible(visible);
}

void SettingService::setOverlayMouseValueVisible(bool visible)
{
    if (visible == m_overlayMouseValueVisible)
        return;
    m_overlayMouseValueVisible = visible;
    saveOverlayMouseValueVisible(visible);
}

void SettingService::setDefaultInvertForPtNm(bool invert)
{
    if (invert == m_defaultInvertForPtNm)
        return;
    m_defaultInvertForPtNm = invert;
    saveDefaultInvertForPtNm(invert);
}

void SettingService::setRulerVisible(bool visible)
{
    if (visible == m_rulerVisible)
        return;
    m_rulerVisible = visible;
    saveRulerVisible(visible);
}

// True only when the preference is on and the modality is PT or NM. Blanks and case do not matter:
// " pt " becomes "PT" and matches, while "CT" or an empty text does not.
bool SettingService::isDefaultInvertForModality(const QString& modality) const
{
    if (!m_defaultInvertForPtNm)
        return false;
    const QString normalized = modality.trimmed().toUpper();
    return normalized == u"PT" || normalized == u"NM";
}

// ---- Layout state -------------------------------------------------------------------------

StandaloneUiState SettingService::loadStandaloneUiState() const
{
    // The struct's own initial values are the fallback for the grid size and the tool id.
    StandaloneUiState state;
    QSettings settings;
    settings.beginGroup(kStandaloneUiGroup);
    // Clamped here too, because the file can hold anything: a stored 9 loads as 3.
    state.defaultGridRows = clampGridSize(settings.value(kDefaultGridRowsKey, state.defaultGridRows).toInt());
    state.defaultGridCols = clampGridSize(settings.value(kDefaultGridColsKey, state.defaultGridCols).toInt());
    const QString toolId = settings.value(kPrimaryToolButtonIdKey, kDefaultPrimaryToolButtonId).toString().trimmed();
    // A stored blank id is passed over, so the struct's initial tool stays instead of no tool at
    // all.
    if (!toolId.isEmpty())
        state.primaryToolButtonId = toolId;
    state.leftPanelVisible = settings.value(kLeftPanelVisibleKey, true).toBool();
    state.rightPanelVisible = settings.value(kRightPanelVisibleKey, true).toBool();
    state.toolPanelVisible = settings.value(kToolPanelVisibleKey, true).toBool();
    settings.endGroup();
    return state;
}

// Writes all six layout values from the member, whichever one changed. Callers must therefore
// update m_standaloneUiState first, and the six are covered by a single sync.
void SettingService::persistStandaloneUiState() const
{
    QSettings settings;
    settings.beginGroup(kStandaloneUiGroup);
    settings.setValue(kDefaultGridRowsKey, m_standaloneUiState.defaultGridRows);
    settings.setValue(kDefaultGridColsKey, m_standaloneUiState.defaultGridCols);
    settings.setValue(kPrimaryToolButtonIdKey, m_standaloneUiState.primaryToolButtonId);
    settings.setValue(kLeftPanelVisibleKey, m_standaloneUiState.leftPanelVisible);
    settings.setValue(kRightPanelVisibleKey, m_standaloneUiState.rightPanelVisible);
    settings.setValue(kToolPanelVisibleKey, m_standaloneUiState.toolPanelVisible);
    settings.endGroup();
    finishWrite(settings);
}

// Clamps before storing, so memory and store hold the same usable size: a request for 0 rows and 5
// columns is kept as 1 by 3.
void SettingService::saveStandaloneDefaultGridLayout(int rows, int cols)
{
    m_standaloneUiState.defaultGridRows = clampGridSize(rows);
    m_standaloneUiState.defaultGridCols = clampGridSize(cols);
    persistStandaloneUiState();
}

void SettingService::saveStandalonePrimaryToolButtonId(const QString& id)
{
    // A blank id is ignored, and the tool chosen before stays in memory and in the store.
    if (id.trimmed().isEmpty())
        return;
    m_standaloneUiState.primaryToolButtonId = id;
    persistStandaloneUiState();
}

void SettingService::saveStandaloneLeftPanelVisible(bool visible)
{
    m_standaloneUiState.leftPanelVisible = visible;
    persistStandaloneUiState();
}

void SettingService::saveStandaloneRightPanelVisible(bool visible)
{
    m_standaloneUiState.rightPanelVisible = visible;
    persistStandaloneUiState();
}

void SettingService::saveStandaloneToolPanelVisible(bool visible)
{
    m_standaloneUiState.toolPanelVisible = visible;
    persistStandaloneUiState();
}

// ---- Keyboard shortcuts -------------------------------------------------------------------

QString SettingService::shortcutEventName(SettingShortcutEvent event) const
{
    return settingShortcutEventName(event);
}

// Gives the text shown for a key without its modifiers. It is for display only: the store keeps
// the key number, and clashes are compared through keySequenceForItem.
QString SettingService::keyDescription(int key) const
{
    switch (key) {
    case Qt::Key_Space: return QStringLiteral("Space");
    case Qt::Key_Apostrophe: return QStringLiteral("'");
    case Qt::Key_Asterisk: return QStringLiteral("*");
    case Qt::Key_Plus: return QStringLiteral("+");
    case Qt::Key_Comma: return QStringLiteral(",");
    case Qt::Key_Minus: return QStringLiteral("-");
    case Qt::Key_Period: return QStringLiteral(".");
    case Qt::Key_Slash: return QStringLiteral("/");
    case Qt::Key_Semicolon: return QStringLiteral(";");
    case Qt::Key_Equal: return QStringLiteral("=");
    case Qt::Key_BracketLeft: return QStringLiteral("[");
    case Qt::Key_Backslash: return QString(QChar(u'\\'));
    case Qt::Key_BracketRight: return QStringLiteral("]");
    case Qt::Key_QuoteLeft: return QString(QChar(u'`'));
    case Qt::Key_Backspace: return QStringLiteral("Backspace");
    // The main and the keypad key share one label.
    case Qt::Key_Return:
    case Qt::Key_Enter: return QStringLiteral("Enter");
    case Qt::Key_Insert: return QStringLiteral("Insert");
    case Qt::Key_Pause: return QStringLiteral("Pause");
    case Qt::Key_Home: return QStringLiteral("Home");
    case Qt::Key_End: return QStringLiteral("End");
    // The four arrow keys are shown as arrow characters.
    case Qt::Key_Left: return QString(QChar(0x2190));
    case Qt::Key_Up: return QString(QChar(0x2191));
    case Qt::Key_Right: return QString(QChar(0x2192));
    case Qt::Key_Down: return QString(QChar(0x2193));
    case Qt::Key_PageUp: return QStringLiteral("PageUp");
    case Qt::Key_PageDown: return QStringLiteral("PageDown");
    default: break;
    }
    // Qt numbers the digit keys in sequence, so the distance from Key_0 is the digit: Key_7 gives
    // "7".
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString::number(key - Qt::Key_0);
    // Qt's letter keys have the code of the capital letter, so the key number can be used as the
    // character itself.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar(char16_t(key)));
    // Zero stands for no key assigned.
    if (key == 0)
        return QString();
    // Other keys, such as the function keys, take the platform's own name.
    return QKeySequence(key).toString(QKeySequence::NativeText);
}

QString SettingService::controlDescription(KeyboardControl control)
{
    switch (control) {
    case KeyboardControl::Ctrl: return QStringLiteral("Ctrl");
    case KeyboardControl::Shift: return QStringLiteral("Shift");
    case KeyboardControl::Alt: return QStringLiteral("Alt");
    }
    return QString();
}

// Combines the modifiers as flags, so neither their order nor a repeated entry changes the result.
Qt::KeyboardModifiers SettingService::modifiersForControls(const QList<KeyboardControl>& controls)
{
    Qt::KeyboardModifiers modifiers;
    for (const KeyboardControl control : controls) {
        switch (control) {
        case KeyboardControl::Ctrl: modifiers |= Qt::ControlModifier; break;
        case KeyboardControl::Shift: modifiers |= Qt::ShiftModifier; break;
        case KeyboardControl::Alt: modifiers |= Qt::AltModifier; break;
        }
    }
    return modifiers;
}

// Returns the parts of a shortcut for display, modifiers first in list order: Ctrl with the comma
// key gives "Ctrl" and ",". Without a key the answer is "None", even if modifiers are still
// listed.
QStringList SettingService::shortcutKeyTexts(const SettingShortcutItem& item) const
{
    if (item.key == 0)
        return {QStringLiteral("None")};
    QStringList texts;
    for (const KeyboardControl control : item.controls)
        texts.append(controlDescription(control));
    const QString keyText = keyDescription(item.key);
    if (!keyText.isEmpty())
        texts.append(keyText);
    return texts;
}

QString SettingService::shortcutDescription(const SettingShortcutItem& item) const
{
    return shortcutKeyTexts(item).join(u'+');
}

QKeySequence SettingService::keySequenceForItem(const SettingShortcutItem& item) const
{
    // An unassigned item gives an empty sequence, which updateClashStates skips; any number of
    // items may be unassigned without clashing.
    if (item.key == 0)
        return QKeySequence();
    // Shift and minus is the underscore key: one shortcut, however it is typed.
    if (item.key == Qt::Key_Minus && item.controls.size() == 1 && item.controls.first() == KeyboardControl::Shift)
        return QKeySequence(Qt::Key_Underscore);
    return QKeySequence(QKeyCombination(modifiersForControls(item.controls), Qt::Key(item.key)));
}

// Decides whether a key press may become a shortcut. A modifier key alone, or a press with Meta
// held, may not.
bool SettingService::isSupportedKey(int key, Qt::KeyboardModifiers modifiers) const
{
    if (key == 0 || key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta || key == Qt::Key_Alt)
        return false;
    if (modifiers.testFlag(Qt::MetaModifier))
        return false;
    const bool digit = key >= Qt::Key_0 && key <= Qt::Key_9;
    // Plain digits are refused but other plain keys are allowed: 5 alone fails, Ctrl+5 and R alone
    // pass.
    const bool held = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    return !(digit && !held);
}

bool SettingService::updateItemWithKeyEvent(SettingShortcutItem& item, int key, Qt::KeyboardModifiers modifiers) const
{
    // Checked before the item is touched, so a refused press leaves the earlier shortcut whole.
    if (!isSupportedKey(key, modifiers))
        return false;
    item.key = key;
    // The list is rebuilt in the fixed order Ctrl, Alt, Shift, so the shown text does not depend
    // on which key went down first. Other flags, such as the keypad's, are dropped.
    item.controls.clear();
    if (modifiers.testFlag(Qt::ControlModifier))
        item.controls.append(KeyboardControl::Ctrl);
    if (modifiers.testFlag(Qt::AltModifier))
        item.controls.append(KeyboardControl::Alt);
    if (modifiers.testFlag(Qt::ShiftModifier))
        item.controls.append(KeyboardControl::Shift);
    // One item cannot know about the rest; the flag is right again once updateClashStates has seen
    // the whole list.
    item.hasClash = false;
    return true;
}

// Event and name stay, so the item can still be saved. The stored key 0 is then found on the next
// load and keeps the default shortcut from coming back.
void SettingService::clearShortcutItem(SettingShortcutItem& item) const
{
    item.key = 0;
    item.controls.clear();
    item.hasClash = false;
}

// Flags each item whose key sequence occurs more than once. The first pass counts, the second
// marks: for "Ctrl+R", "R" and "R" both plain ones are flagged and Ctrl+R is not.
void SettingService::updateClashStates(QList<SettingShortcutItem>& items) const
{
    QStringList texts;
    texts.reserve(items.size());
    QHash<QString, int> counts;
    for (const SettingShortcutItem& item : items) {
        // Comparing sequences rather than items makes the order of the modifiers irrelevant, and
        // the portable form is the same on every platform.
        const QString text = keySequenceForItem(item).toString(QKeySequence::PortableText);
        // Empty texts are added too, so that texts[i] keeps belonging to items[i] in the loop
        // below.
        texts.append(text);
        if (!text.isEmpty())
            ++counts[text];
    }
    for (qsizetype i = 0; i < items.size(); ++i)
        items[i].hasClash = !texts[i].isEmpty() && counts.value(texts[i]) > 1;
}

// Takes over the whole list, clashes included, so the user can pass through a clashing state while
// rearranging keys. Flags set by the caller are overwritten.
void SettingService::updateEditingShortcutItems(const QList<SettingShortcutItem>& items)
{
    m_editingShortcutItems = items;
    updateClashStates(m_editingShortcutItems);
}

QList<SettingShortcutItem> SettingService::buildDefaultShortcutItems()
{
    struct Default
    {
        SettingShortcutEvent event;
        int key;
        QList<KeyboardControl> controls;
    };
    // Also settles which keyboard items are read back, as loadShortcutItems walks a copy of this
    // list. Ctrl+R and plain R are different sequences and do not clash.
    const Default defaults[] = {
        {SettingShortcutEvent::Setting, Qt::Key_Comma, {KeyboardControl::Ctrl}},
        {SettingShortcutEvent::ToggleLeftPanel, Qt::Key_L, {KeyboardControl::Ctrl}},
        {SettingShortcutEvent::ToggleRightPanel, Qt::Key_R, {KeyboardControl::Ctrl}},
        {SettingShortcutEvent::ToggleToolPanel, Qt::Key_T, {KeyboardControl::Ctrl}},
        {SettingShortcutEvent::PreviousImage, Qt::Key_Up, {}},
        {SettingShortcutEvent::NextImage, Qt::Key_Down, {}},
        {SettingShortcutEvent::Reset, Qt::Key_R, {}},
    };
    QList<SettingShortcutItem> items;
    for (const Default& d : defaults) {
        SettingShortcutItem item;
        item.event = d.event;
        item.name = settingShortcutEventName(d.event);
        item.key = d.key;
        item.controls = d.controls;
        items.append(item);
    }
    return items;
}

QList<SettingShortcutItem> SettingService::loadShortcutItems() const
{
    QList<SettingShortcutItem> items = m_defaultShortcutItems;
    QSettings settings;
    for (SettingShortcutItem& item : items) {
        const QString path = keyboardItemPath(item);
        // Each value falls back by itself: without a stored key the default key stays, even if the
        // modifiers come from the store. A text that is no number gives 0, meaning unassigned.
        item.key = settings.value(path + QStringLiteral("key"), item.key).toInt();
        // A stored empty text means no modifiers and wins over the default; only a missing entry
        // brings the default modifiers back.
        item.controls = controlsFromText(storedText(settings.value(path + QStringLiteral("controls"), controlsToText(item.controls))));
        item.hasClash = false;
    }
    updateClashStates(items);
    return items;
}

// ---- Pointer shortcuts --------------------------------------------------------------------

QString SettingService::imagingPointerShortcutEventName(ImagingPointerShortcutEvent event) const
{
    return pointerShortcutEventName(event);
}

QString SettingService::imagingPointerModifierDescription(ImagingPointerModifier modifier) const
{
    switch (modifier) {
    case ImagingPointerModifier::None: return QStringLiteral("None");
    case ImagingPointerModifier::Ctrl: return QStringLiteral("Ctrl");
    case ImagingPointerModifier::Shift: return QStringLiteral("Shift");
    case ImagingPointerModifier::Alt: return QStringLiteral("Alt");
    }
    return QString();
}

QString SettingService::imagingPointerActionDescription(ImagingPointerAction action) const
{
    switch (action) {
    case ImagingPointerAction::LeftDrag: return QStringLiteral("LeftDrag");
    case ImagingPointerAction::RightDrag: return QStringLiteral("RightDrag");
    }
    return QString();
}

// Offers None as well, which takes an item out of the clash check. The list is in display order,
// separate from the enum's numbers.
QList<ImagingPointerModifier> SettingService::imagingPointerModifierOptions() const
{
    return {ImagingPointerModifier::None, ImagingPointerModifier::Ctrl, ImagingPointerModifier::Alt,
            ImagingPointerModifier::Shift};
}

QList<ImagingPointerAction> SettingService::imagingPointerActionOptions() const
{
    return {ImagingPointerAction::LeftDrag, ImagingPointerAction::RightDrag};
}

QList<ImagingPointerShortcutItem> SettingService::buildDefaultImagingPointerShortcutItems()
{
    // All three are left drags, so the modifier alone tells them apart and each needs a different
    // one to be free of clashes.
    const std::pair<ImagingPointerShortcutEvent, ImagingPointerModifier> defaults[] = {
        {ImagingPointerShortcutEvent::WindowLevel, ImagingPointerModifier::Ctrl},
        {ImagingPointerShortcutEvent::Pan, ImagingPointerModifier::Alt},
        {ImagingPointerShortcutEvent::Zoom, ImagingPointerModifier::Shift},
    };
    QList<ImagingPointerShortcutItem> items;
    for (const auto& [event, modifier] : defaults) {
        ImagingPointerShortcutItem item;
        item.event = event;
        item.name = pointerShortcutEventName(event);
        item.modifier = modifier;
        item.action = ImagingPointerAction::LeftDrag;
        items.append(item);
    }
    return items;
}

// Like the keyboard loader, walks a copy of the defaults, so each missing modifier or action keeps
// its default value.
QList<ImagingPointerShortcutItem> SettingService::loadImagingPointerShortcutItems() const
{
    QList<ImagingPointerShortcutItem> items = m_defaultImagingPointerShortcutItems;
    QSettings settings;
    for (ImagingPointerShortcutItem& item : items) {
        const QString path = imagingPointerItemPath(item);
        item.modifier = ImagingPointerModifier(settings.value(path + QStringLiteral("modifier"), int(item.modifier)).toInt());
        item.action = ImagingPointerAction(settings.value(path + QStringLiteral("action"), int(item.action)).toInt());
        item.hasClash = false;
    }
    updateImagingPointerClashStates(items);
    return items;
}

// Counts equal pairs of action and modifier, then flags every item of a repeated pair. Two left
// drags with Ctrl are both flagged; a left and a right drag with Ctrl are not.
void SettingService::updateImagingPointerClashStates(QList<ImagingPointerShortcutItem>& items) const
{
    QHash<QString, int> counts;
    for (const ImagingPointerShortcutItem& item : items) {
        const QString identity = imagingPointerConflictIdentity(item);
        if (!identity.isEmpty())
            ++counts[identity];
    }
    for (ImagingPointerShortcutItem& item : items) {
        const QString identity = imagingPointerConflictIdentity(item);
        item.hasClash = !identity.isEmpty() && counts.value(identity) > 1;
    }
}

// Replaces the editing list only; the saved list and the store wait for saveEditingToMemory.
void SettingService::updateEditingImagingPointerShortcutItems(const QList<ImagingPointerShortcutItem>& items)
{
    m_editingImagingPointerShortcutItems = items;
    updateImagingPointerClashStates(m_editingImagingPointerShortcutItems);
}

// ---- Editing ------------------------------------------------------------------------------

void SettingService::resetEditingToSaved()
{
    m_editingShortcutItems = m_savedShortcutItems;
    m_editingImagingPointerShortcutItems = m_savedImagingPointerShortcutItems;
    updateClashStates(m_editingShortcutItems);
    updateImagingPointerClashStates(m_editingImagingPointerShortcutItems);
}

// Puts the defaults into the editing lists only. The shortcuts in use and the store change when
// saveEditingToMemory follows, and resetEditingToSaved can still undo it.
void SettingService::resetEditingToDefault()
{
    m_editingShortcutItems = m_defaultShortcutItems;
    m_editingImagingPointerShortcutItems = m_defaultImagingPointerShortcutItems;
    updateClashStates(m_editingShortcutItems);
    updateImagingPointerClashStates(m_editingImagingPointerShortcutItems);
}

// Accepts both editing lists or neither. Despite its name it also writes the store; true means the
// lists were free of clashes and taken over, while a failed write is told through the failure
// handler.
bool SettingService::saveEditingToMemory()
{
    updateClashStates(m_editingShortcutItems);
    updateImagingPointerClashStates(m_editingImagingPointerShortcutItems);
    // One clash in either list holds back both, so nothing has been copied when false is returned.
    // Keyboard and pointer items are checked apart and never clash with each other.
    if (anyClash(m_editingShortcutItems) || anyClash(m_editingImagingPointerShortcutItems))
        return false;
    m_savedShortcutItems = m_editingShortcutItems;
    m_savedImagingPointerShortcutItems = m_editingImagingPointerShortcutItems;
    updateClashStates(m_savedShortcutItems);
    updateImagingPointerClashStates(m_savedImagingPointerShortcutItems);
    saveShortcutItems();
    return true;
}

// Writes the saved lists, not the editing ones, so saveEditingToMemory has to copy them first.
void SettingService::saveShortcutItems() const
{
    QSettings settings;
    for (const SettingShortcutItem& item : m_savedShortcutItems) {
        const QString path = keyboardItemPath(item);
        settings.setValue(path + QStringLiteral("key"), item.key);
        settings.setValue(path + QStringLiteral("controls"), controlsToText(item.controls));
    }
    for (const ImagingPointerShortcutItem& item : m_savedImagingPointerShortcutItems) {
        const QString path = imagingPointerItemPath(item);
        settings.setValue(path + QStringLiteral("modifier"), int(item.modifier));
        settings.setValue(path + QStringLiteral("action"), int(item.action));
    }
    // One sync after both loops, so the whole set gives at most one failure report.
    finishWrite(settings);
}

void SettingService::makeStorePrivate()
{
    // A temporary object is enough to learn which file the default store uses.
    const QString path = QSettings().fileName();
    if (path.isEmpty())
        return;
    // The folder has to exist before the file can be created in it. One that is already there is
    // left as it is.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir())
        standalone::detail::makeLibraryFolders(folder);
    // The store writes through a new file that takes the mode of the one it replaces.
    if (const int fd = standalone::detail::createLibraryFile(QFile::encodeName(path), O_WRONLY); fd >= 0)
        ::close(fd);
    else
        standalone::detail::setModeIfNotLink(path, standalone::detail::kLibraryFileMode);
}

// Replaces any earlier handler, and an empty one turns reports off. Past failures are not
// repeated: a handler set while the store is failing hears of it only after a good write is
// followed by another failure.
void SettingService::setWriteFailureHandler(WriteFailureHandler handler)
{
    writeFailureState().handler = std::move(handler);
}

} // namespace services
