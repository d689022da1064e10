/*
 * Turns the library's studies into the grouped series tree and the header counts of the left
 * column. New studies, search text, grouping mode and language changes end in refreshSeriesGroups,
 * which filters the stored studies, groups the survivors, updates the header and rebuilds the
 * tree. The uid of the highlighted series is remembered across rebuilds, so it can be found again
 * after a search has hidden it. A stacked layout shows either the empty page, the loading page or
 * the tree. The filtering and grouping functions are static and keep no state of their own.
 */
#include "ui/standalone_left_panel.h"

#include "ui/library_task_progress_widget.h"
#include "ui/plain_text.h"

#include "services/language_service.h"
#include "services/models/patient_identity.h"
#include "ui/empty_state_widget.h"
#include "ui/loading_state_widget.h"
#include "ui/standalone_series_search_header.h"
#include "ui/study_series_list_widget.h"

#include <QHash>
#include <QItemSelectionModel>
#include <QPainter>
#include <QSet>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;

namespace {

// The text is looked up at each call, so a widget that was given one keeps the old language until
// it is given a new one; refreshTexts exists for that.
QString uiText(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Paints its own background, because the rounded corners must leave the parent's darker colour
// visible.
class StandaloneLeftPanelFrame : public QWidget {
public:
    explicit StandaloneLeftPanelFrame(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("standaloneLeftPanelFrame"));
        setAutoFillBackground(false);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QStringLiteral("#1A1E21")));
        painter.drawRoundedRect(QRect(0, 0, width() - 1, height() - 1), 8, 8);
    }
};

} // namespace

// setupUi has to come first, since the refresh works on the widgets it creates. That first refresh
// runs on an empty study list, so the header receives its state and a page is chosen before any
// study arrives.
StandaloneLeftPanel::StandaloneLeftPanel(QWidget* parent, DisplaySetCallback clicked, DisplaySetCallback deleteClicked,
                                         DisplaySetListCallback groupDeleteClicked)
    : QWidget(parent)
{
    setupUi(std::move(clicked), std::move(deleteClicked), std::move(groupDeleteClicked));
    studyGroups.clear();
    refreshSeriesGroups();
}

StandaloneLeftPanel::~StandaloneLeftPanel() = default;

void StandaloneLeftPanel::setupUi(DisplaySetCallback clicked, DisplaySetCallback deleteClicked,
                                  DisplaySetListCallback groupDeleteClicked)
{
    setObjectName(QStringLiteral("standaloneLeftPanel"));
    setFixedWidth(288);
    setStyleSheet(QStringLiteral("background-color: #111418;"));
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 0, 6, 10);
    layout->setSpacing(0);

    auto* frame = new StandaloneLeftPanelFrame(this);
    layout->addWidget(frame, 1);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    header = new StandaloneSeriesSearchHeader(frame);
    frameLayout->addWidget(header, 0);
    // Both handlers lead to refreshSeriesGroups, the one path that keeps header, tree and visible
    // page in step.
    header->setSearchTextChangedHandler([this](const QString& text) { updateFilterText(text); });
    header->setGroupModeChangedHandler([this](StandaloneSeriesGroupMode mode) { updateGroupMode(mode); });

    libraryTaskProgress = new LibraryTaskProgressWidget(frame);
    frameLayout->addWidget(libraryTaskProgress, 0);

    auto* content = new QWidget(frame);
    content->setObjectName(QStringLiteral("standaloneLeftPanelContent"));
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    frameLayout->addWidget(content, 1);
    contentStack = new QStackedLayout(content);
    contentStack->setContentsMargins(0, 0, 0, 0);
    contentStack->setSpacing(0);

    auto* emptyPage = new QWidget(content);
    auto* emptyLayout = new QVBoxLayout(emptyPage);
    emptyLayout->setContentsMargins(0, 44, 0, 0);
    emptyLayout->setSpacing(0);
    emptyState = new EmptyStateWidget(uiText("left.empty.series"), emptyPage);
    emptyLayout->addWidget(emptyState, 0, Qt::AlignHCenter | Qt::AlignTop);
    emptyLayout->addStretch();
    // The first page added gets index 0, which updateContentVisible uses for the empty state. A
    // page added before it would be shown in its place.
    contentStack->addWidget(emptyPage);

    // The callbacks are moved into the list widget and the panel keeps none of them, which is why
    // the later callback setters write straight to the list's members.
    seriesList = new StudySeriesListWidget(content, std::move(clicked), std::move(deleteClicked),
                                           std::move(groupDeleteClicked));
    auto* listLayout = new QVBoxLayout(seriesList);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    seriesList->addTreeView(listLayout);
    contentStack->addWidget(seriesList);
}

// Replaces the whole study list; the search text and grouping mode in force are applied to the new
// studies by the refresh.
void StandaloneLeftPanel::updateStudyDisplaySetGroups(const QList<StudyDisplaySetGroup>& groups)
{
    studyGroups = groups;
    refreshSeriesGroups();
}

void StandaloneLeftPanel::updateFilterText(const QString& text)
{
    // Comparing the trimmed text saves a rebuild when only outer blanks change: "ct " typed after
    // "ct" returns early.
    const QString trimmed = text.trimmed();
    if (trimmed == filterText)
        return;
    filterText = trimmed;
    refreshSeriesGroups(true);
}

void StandaloneLeftPanel::clearFilterText()
{
    if (filterText.isEmpty())
        return;
    // Cleared before the header is, so that if the header reports its emptied field,
    // updateFilterText finds no difference and returns without a second rebuild.
    filterText.clear();
    if (header)
        header->clearSearchText();
    refreshSeriesGroups();
}

void StandaloneLeftPanel::updateGroupMode(StandaloneSeriesGroupMode mode)
{
    // Choosing the mode already in force returns here and leaves the search alone. A real change
    // drops the search text together with the header's field, so the new grouping starts from the
    // whole library.
    if (mode == groupMode)
        return;
    groupMode = mode;
    filterText.clear();
    if (header)
        header->clearSearchText();
    refreshSeriesGroups(true);
}

void StandaloneLeftPanel::selectDisplaySetBySeriesId(const QString& seriesInstanceUid) const
{
    if (seriesInstanceUid.isEmpty() || !seriesList || !seriesList->treeView)
        return;
    // Remembered before the row lookup, so a series that is filtered out or not listed yet is
    // still handed to the next rebuild as the one to highlight. The member is mutable because this
    // method is const.
    shownSeriesUid = seriesInstanceUid;
    const auto it = seriesList->rowIndexBySeriesUid.constFind(seriesInstanceUid);
    if (it == seriesList->rowIndexBySeriesUid.constEnd() || !it->isValid())
        return;
    seriesList->treeView->setCurrentIndex(*it);
}

void StandaloneLeftPanel::updateDisplaySetCachedProgress(const QString& listKey, int percent) const
{
    if (listKey.isEmpty() || !seriesList)
        return;
    // Values outside the range are pulled in, so 130 is stored as 100. The state is written under
    // its key before the rows are looked up, and so is kept even when no row exists for it.
    const int clamped = std::clamp(percent, 0, 100);
    seriesList->rowStates[listKey].cachedProgress = clamped;
    const auto rows = seriesList->rowIndexesByKey.constFind(listKey);
    if (rows == seriesList->rowIndexesByKey.constEnd() || !seriesList->model)
        return;
    // The tree repaints the row when the value changes, a few times a second at most.
    for (const QPersistentModelIndex& index : *rows) {
        // A persistent index becomes invalid once its row has been removed, so such entries are
        // passed over.
        if (index.isValid())
            seriesList->model->setData(index, clamped, CachedProgressRole);
    }
}

void StandaloneLeftPanel::updateDisplaySetImage(const QString& listKey, const QImage& image) const
{
    // A null image is dropped here and does not reach the list.
    if (image.isNull() || !seriesList)
        return;
    seriesList->updateDisplaySetImage(listKey, image);
}

void StandaloneLeftPanel::updateDisplaySetClickedCallback(DisplaySetCallback callback) const
{
    if (seriesList)
        seriesList->displaySetClickedCallback = std::move(callback);
}

void StandaloneLeftPanel::updateDisplaySetDeleteClickedCallback(DisplaySetCallback callback) const
{
    if (seriesList)
        seriesList->displaySetDeleteClickedCallback = std::move(callback);
}

void StandaloneLeftPanel::updateDisplaySetGroupDeleteClickedCallback(DisplaySetListCallback callback) const
{
    if (seriesList)
        seriesList->displaySetGroupDeleteClickedCallback = std::move(callback);
}

void StandaloneLeftPanel::refreshTexts()
{
    if (header)
        header->refreshTexts();
    if (emptyState)
        emptyState->update(emptyNotice.isEmpty() ? uiText("left.empty.series") : emptyNotice);
    if (loadingState)
        loadingState->refreshTexts();
    if (libraryTaskProgress)
        libraryTaskProgress->refreshTexts();
    // Fallback titles such as the one for an unnamed study are translated while the groups are
    // built, so relabelling the widgets is not enough and the tree is rebuilt too.
    refreshSeriesGroups();
}

void StandaloneLeftPanel::updateEmptyNotice(const QString& text)
{
    emptyNotice = text;
}

// Chooses the tree when visible is true, otherwise the loading page while one exists, otherwise
// the empty page. The existence of the loading page is itself the loading state, so there is no
// separate flag to keep in step.
void StandaloneLeftPanel::updateContentVisible(bool visible) const
{
    if (!contentStack)
        return;
    if (visible)
        contentStack->setCurrentWidget(seriesList);
    else if (loadingPage)
        contentStack->setCurrentWidget(loadingPage);
    else
        contentStack->setCurrentIndex(0);
}

void StandaloneLeftPanel::updateLibraryLoading(bool loading)
{
    // Compares the wanted state with whether the page exists, so starting twice or ending without
    // a start changes nothing.
    if (!contentStack || loading == (loadingPage != nullptr))
        return;
    if (loading) {
        loadingPage = new QWidget(contentStack->parentWidget());
        auto* layout = new QVBoxLayout(loadingPage);
        layout->setContentsMargins(0, 44, 0, 0);
        layout->setSpacing(0);
        loadingState = new LoadingStateWidget(loadingPage);
        layout->addWidget(loadingState, 0, Qt::AlignHCenter | Qt::AlignTop);
        layout->addStretch();
        // Added behind the other pages, so the empty page keeps index 0.
        contentStack->addWidget(loadingPage);
    } else {
        // Its glyph animates for as long as it exists.
        contentStack->removeWidget(loadingPage);
        loadingPage->deleteLater();
        // Both pointers are cleared before the page is chosen below. Otherwise
        // updateContentVisible would pick the page just removed, and a later refreshTexts would
        // use a deleted widget.
        loadingPage = nullptr;
        loadingState = nullptr;
    }
    updateContentVisible(seriesList && seriesList->model && seriesList->model->rowCount() > 0);
}

// Starts from the stored, unfiltered studies at every call, so shortening the search text brings
// series back. handsOwnChange is only passed on to rebuildTreeModel: a typed search and a new
// grouping mode set it, while library updates, clearFilterText and refreshTexts leave it false.
void StandaloneLeftPanel::refreshSeriesGroups(bool handsOwnChange)
{
    const QList<StudyDisplaySetGroup> filtered = filterStudyGroups(studyGroups, filterText);
    const QList<StandaloneSeriesGroup> built = buildSeriesGroups(filtered, groupMode);
    if (header)
        header->update(buildHeaderState(built, groupMode));
    if (!seriesList)
        return;
    // The current series is read before the rebuild, while its index still belongs to the old
    // rows. Without a current series the remembered uid stays as it was, which carries it through
    // a search that hides it. The same selection model is used again after the rebuild, so
    // rebuildTreeModel has to leave it in place.
    QItemSelectionModel* selection = seriesList->treeView ? seriesList->treeView->selectionModel() : nullptr;
    if (selection) {
        if (const auto current = seriesList->getDisplaySetByIndex(selection->currentIndex()))
            shownSeriesUid = current->seriesInstanceUid;
    }
    seriesList->groups = built;
    seriesList->rebuildTreeModel(shownSeriesUid, handsOwnChange);
    // A search that hides the shown series highlights no other one in its place; the series is
    // highlighted again once the search lets it through.
    if (selection && !shownSeriesUid.isEmpty() && !seriesList->rowIndexBySeriesUid.contains(shownSeriesUid)
        && std::any_of(studyGroups.cbegin(), studyGroups.cend(), [this](const StudyDisplaySetGroup& study) {
               return std::any_of(study.displaySets.cbegin(), study.displaySets.cend(),
                                  [this](const auto& displaySet) { return displaySet.seriesInstanceUid == shownSeriesUid; });
           }))
        selection->clear();
    // Rows are counted after the rebuild, so a search without hits leaves the tree page even
    // though the library holds studies.
    updateContentVisible(seriesList->model && seriesList->model->rowCount() > 0);
}

// Makes spellings comparable: " ct " becomes "CT", and a blank modality becomes "NA", so such
// series share one group.
QString StandaloneLeftPanel::normalizedModality(const QString& modality)
{
    const QString normalized = modality.trimmed().toUpper();
    return normalized.isEmpty() ? QStringLiteral("NA") : normalized;
}

// Brings dates to one form so that they can serve as a group key. "20240105" and "20240105123000"
// both give "2024-01-05", and "2024-01-05T10:00" is cut to the same text. Texts of up to seven
// characters, and those whose first eight characters are not a number, such as "2024-1-5", come
// back trimmed but otherwise unchanged.
QString StandaloneLeftPanel::studyDateKey(const QString& studyDate)
{
    const QString text = studyDate.trimmed();
    const qsizetype n = text.size();
    if (n <= 7)
        return text;
    if (n >= 10 && text.contains(QLatin1Char('-')))
        return text.left(10);
    bool ok = false;
    text.left(8).toLongLong(&ok, 10);
    if (!ok)
        return text;
    return QStringLiteral("%1-%2-%3").arg(text.mid(0, 4), text.mid(4, 2), text.mid(6, 2));
}

// foldedFilter must already be case folded, because only the fields are folded here. A hit in a
// study field such as patientId lets every series of that study through, while a hit in a series
// field admits that series alone. With "ct", the modality "CT" folds to "ct" and matches.
bool StandaloneLeftPanel::matchesFilterText(const StudyDisplaySetGroup& study, const DisplaySet& displaySet,
                                            const QString& foldedFilter)
{
    const QString* fields[] = {&study.patientName,          &study.patientId,         &study.studyDescription,
                               &study.studyDate,            &study.studyTime,         &displaySet.modality,
                               &displaySet.seriesNumber,    &displaySet.seriesDescription,
                               &displaySet.seriesInstanceUid};
    for (const QString* field : fields)
        if (field->toCaseFolded().contains(foldedFilter))
            return true;
    return false;
}

// An empty filter returns the list as it is, including studies without series. With a filter, a
// study none of whose series match is dropped. Kept studies are copies with a shortened series
// list, so the caller's list stays whole for the next search.
QList<StudyDisplaySetGroup> StandaloneLeftPanel::filterStudyGroups(const QList<StudyDisplaySetGroup>& studies,
                                                                    const QString& filterText)
{
    if (filterText.isEmpty())
        return studies;
    const QString folded = filterText.toCaseFolded();
    QList<StudyDisplaySetGroup> result;
    for (const StudyDisplaySetGroup& study : studies) {
        StudyDisplaySetGroup kept = study;
        kept.displaySets.clear();
        for (const DisplaySet& displaySet : study.displaySets)
            if (matchesFilterText(study, displaySet, folded))
                kept.displaySets.append(displaySet);
        if (!kept.displaySets.isEmpty())
            result.append(kept);
    }
    return result;
}

// Adds one series to the group's counts and notes each modality once, in order of first
// appearance: CT, SR, CT gives CT and SR with a seriesCount of 3. studyCount is left to the
// caller, because one study can bring several series.
void StandaloneLeftPanel::appendDisplaySet(StandaloneSeriesGroup& group, const DisplaySet& displaySet)
{
    group.displaySets.append(displaySet);
    group.seriesCount += 1;
    group.imageCount += static_cast<std::int32_t>(displaySet.imageIds.size());
    const QString modality = normalizedModality(displaySet.modality);
    if (!group.modalities.contains(modality))
        group.modalities.append(modality);
}

// Sorts newest first by comparing the date texts, so "2024-02-01" comes before "2024-01-31".
// Groups without a date go last, and equal dates are ordered by title.
bool StandaloneLeftPanel::groupTimeDescLess(const StandaloneSeriesGroup& a, const StandaloneSeriesGroup& b)
{
    if (a.latestStudyDate == b.latestStudyDate)
        return a.title < b.title;
    if (a.latestStudyDate.isEmpty())
        return false;
    if (b.latestStudyDate.isEmpty())
        return true;
    return a.latestStudyDate > b.latestStudyDate;
}

QList<StandaloneSeriesGroup> StandaloneLeftPanel::buildSeriesGroups(const QList<StudyDisplaySetGroup>& studies,
                                                                     StandaloneSeriesGroupMode mode)
{
    QList<StandaloneSeriesGroup> groups;
    // In this mode each study forms a group of its own and the input order is kept; the sorting at
    // the end applies to the other modes only.
    if (mode == StandaloneSeriesGroupMode::Study) {
        for (const StudyDisplaySetGroup& study : studies) {
            StandaloneSeriesGroup group;
            group.key = study.studyInstanceUid;
            group.mode = mode;
            group.title = study.studyDescription.isEmpty() ? uiText("left.fallback.unnamedStudy") : study.studyDescription;
            group.subtitle = services::models::uidOfLibraryKey(study.studyInstanceUid);
            group.latestStudyDate = study.studyDate;
            group.description = study.studyDescription;
            group.studyCount = 1;
            for (const DisplaySet& displaySet : study.displaySets)
                appendDisplaySet(group, displaySet);
            groups.append(group);
        }
        return groups;
    }

    // Positions are stored instead of pointers, because appending to groups can move its elements.
    // The sets of study uids make a study with three CT series count once in the CT group.
    QHash<QString, qsizetype> positionByKey;
    QHash<QString, QSet<QString>> studiesByKey;
    for (const StudyDisplaySetGroup& study : studies) {
        const QString dateKey = studyDateKey(study.studyDate);
        for (const DisplaySet& displaySet : study.displaySets) {
            QString key;
            QString title;
            QString subtitle;
            switch (mode) {
            case StandaloneSeriesGroupMode::Patient: {
                const QString id = study.patientId.trimmed();
                const QString name = study.patientName.trimmed();
                // One ID given to two people (by two issuers or writers) is two patients; the
                // name as the library tells patients apart.
                const services::models::PatientIdentity patient = services::models::patientIdentityOf(id, name);
                // The line break keeps ID and name apart: ID "12" with name "3" must not share a
                // key with ID "1" and name "23". Only series with neither go to the common unknown
                // group.
                key = patient.id.isEmpty() && patient.name.isEmpty() ? QStringLiteral("__unknown_patient__")
                                                                     : patient.id + u'\n' + patient.name;
                const QString shownName = standalone::ui::personNameText(name);
                title = !shownName.isEmpty() ? shownName : uiText("left.fallback.unknownPatient");
                subtitle = id;
                break;
            }
            case StandaloneSeriesGroupMode::Modality:
                key = normalizedModality(displaySet.modality);
                title = key;
                break;
            // Study mode has returned above, so Time arrives here. Grouping by the normalized date
            // puts "20240105" and "2024-01-05" under one title.
            default: // Time
                key = !dateKey.isEmpty() ? dateKey : QStringLiteral("__unknown_time__");
                title = !dateKey.isEmpty() ? dateKey : uiText("left.fallback.unknownTime");
                subtitle = uiText("left.fallback.studyDate");
                break;
            }
            const bool timeMode = mode == StandaloneSeriesGroupMode::Time;
            auto position = positionByKey.constFind(key);
            if (position == positionByKey.constEnd()) {
                StandaloneSeriesGroup group;
                group.key = key;
                group.mode = mode;
                group.title = title;
                group.subtitle = subtitle;
                group.latestStudyDate = timeMode ? dateKey : study.studyDate;
                groups.append(group);
                position = positionByKey.insert(key, groups.size() - 1);
            }
            // Taken only after the append above, which could have moved the elements.
            StandaloneSeriesGroup& group = groups[*position];
            const QString candidate = timeMode ? dateKey : study.studyDate;
            // Keeps the newest date by text comparison: 20230501 followed by 20240110 leaves
            // 20240110. An empty date does not replace a filled one.
            if (group.latestStudyDate.isEmpty())
                group.latestStudyDate = candidate;
            else if (!study.studyDate.isEmpty() && study.studyDate > group.latestStudyDate)
                group.latestStudyDate = candidate;
            studiesByKey[key].insert(study.studyInstanceUid);
            appendDisplaySet(group, displaySet);
        }
    }
    // Counted at the end, when each group's set of distinct studies is complete.
    for (StandaloneSeriesGroup& group : groups)
        group.studyCount = static_cast<std::int32_t>(studiesByKey.value(group.key).size());

    if (mode == StandaloneSeriesGroupMode::Modality)
        std::sort(groups.begin(), groups.end(),
                  [](const StandaloneSeriesGroup& a, const StandaloneSeriesGroup& b) { return a.title < b.title; });
    else
        std::sort(groups.begin(), groups.end(), groupTimeDescLess);
    return groups;
}

StandaloneSeriesSearchHeaderState StandaloneLeftPanel::buildHeaderState(const QList<StandaloneSeriesGroup>& groups,
                                                                        StandaloneSeriesGroupMode mode)
{
    StandaloneSeriesSearchHeaderState state;
    state.groupMode = mode;
    // The case numbers are the enum's underlying values, so reordering StandaloneSeriesGroupMode
    // would mislabel the header. A value not listed gets the study title.
    switch (static_cast<int>(mode)) {
    case 1: state.groupModeTitle = uiText("left.group.patient"); break;
    case 2: state.groupModeTitle = uiText("left.group.modality"); break;
    case 3: state.groupModeTitle = uiText("left.group.time"); break;
    default: state.groupModeTitle = uiText("left.group.study"); break;
    }
    // The totals cover the groups passed in, so during a search the header counts only what the
    // filter let through.
    state.groupCount = static_cast<std::int32_t>(groups.size());
    for (const StandaloneSeriesGroup& group : groups) {
        state.seriesCount += group.seriesCount;
        state.imageCount += group.imageCount;
    }
    return state;
}
