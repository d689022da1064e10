#pragma once

#include "ui/standalone_series_group.h"

#include <QImage>
#include <QWidget>

#include <functional>

class EmptyStateWidget;
class LoadingStateWidget;
class LibraryTaskProgressWidget;
class QStackedLayout;
class StandaloneSeriesSearchHeader;
class StudySeriesListWidget;

// Left column of the main window: filters the library by the search text, groups the surviving
// series by study, patient, modality or day, and shows the groups in the study tree (or the empty
// page when nothing is left). It decides nothing about the library; it reports what the user did.
class StandaloneLeftPanel : public QWidget {
public:
    using DisplaySetCallback = std::function<void(const services::models::DisplaySet&)>;
    using DisplaySetListCallback = std::function<void(const QList<services::models::DisplaySet>&)>;

    StandaloneLeftPanel(QWidget* parent, DisplaySetCallback clicked, DisplaySetCallback deleteClicked,
                        DisplaySetListCallback groupDeleteClicked);
    ~StandaloneLeftPanel() override;

    void updateStudyDisplaySetGroups(const QList<services::models::StudyDisplaySetGroup>& groups);
    void updateFilterText(const QString& text);
    void clearFilterText();
    void updateGroupMode(StandaloneSeriesGroupMode mode);
    void selectDisplaySetBySeriesId(const QString& seriesInstanceUid) const;
    void updateDisplaySetCachedProgress(const QString& listKey, int percent) const;
    void updateDisplaySetImage(const QString& listKey, const QImage& image) const;
    void updateDisplaySetClickedCallback(DisplaySetCallback callback) const;
    void updateDisplaySetDeleteClickedCallback(DisplaySetCallback callback) const;
    void updateDisplaySetGroupDeleteClickedCallback(DisplaySetListCallback callback) const;
    void refreshTexts();
    // A text the empty page shows in place of its usual line (the next refreshTexts applies it);
    // empty goes back to the usual line.
    void updateEmptyNotice(const QString& text);
    void updateContentVisible(bool visible) const;
    // While the library is still being read, an empty list shows the loading state instead of the
    // empty page: "No image series" would be untrue. Its page exists only meanwhile.
    void updateLibraryLoading(bool loading);

    StandaloneSeriesGroupMode currentGroupMode() const { return groupMode; }
    StandaloneSeriesSearchHeader* searchHeader() const { return header; }
    StudySeriesListWidget* seriesListWidget() const { return seriesList; }
    EmptyStateWidget* emptyStateWidget() const { return emptyState; }
    LoadingStateWidget* loadingStateWidget() const { return loadingState; }
    // The import and delete progress line above the study list.
    LibraryTaskProgressWidget* libraryTaskProgressWidget() const { return libraryTaskProgress; }
    const QString& currentFilterText() const { return filterText; }

    // The grouping pipeline, usable on its own.
    static QList<services::models::StudyDisplaySetGroup> filterStudyGroups(
        const QList<services::models::StudyDisplaySetGroup>& studies, const QString& filterText);
    static bool matchesFilterText(const services::models::StudyDisplaySetGroup& study,
                                  const services::models::DisplaySet& displaySet, const QString& foldedFilter);
    static QList<StandaloneSeriesGroup> buildSeriesGroups(
        const QList<services::models::StudyDisplaySetGroup>& studies, StandaloneSeriesGroupMode mode);
    static StandaloneSeriesSearchHeaderState buildHeaderState(const QList<StandaloneSeriesGroup>& groups,
                                                              StandaloneSeriesGroupMode mode);
    static void appendDisplaySet(StandaloneSeriesGroup& group, const services::models::DisplaySet& displaySet);
    static bool groupTimeDescLess(const StandaloneSeriesGroup& a, const StandaloneSeriesGroup& b);
    static QString normalizedModality(const QString& modality);
    static QString studyDateKey(const QString& studyDate);

protected:
    StandaloneSeriesSearchHeader* header = nullptr;
    QStackedLayout* contentStack = nullptr;
    EmptyStateWidget* emptyState = nullptr;
    QWidget* loadingPage = nullptr;
    LoadingStateWidget* loadingState = nullptr;
    StudySeriesListWidget* seriesList = nullptr;
    LibraryTaskProgressWidget* libraryTaskProgress = nullptr;

private:
    void setupUi(DisplaySetCallback clicked, DisplaySetCallback deleteClicked,
                 DisplaySetListCallback groupDeleteClicked);
    void refreshSeriesGroups(bool handsOwnChange = false);

    StandaloneSeriesGroupMode groupMode = StandaloneSeriesGroupMode::Study;
    QString filterText;
    QString emptyNotice;
    // The series last highlighted as shown, kept while a search hides its row.
    mutable QString shownSeriesUid;
    QList<services::models::StudyDisplaySetGroup> studyGroups;
};
