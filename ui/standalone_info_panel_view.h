/*
 * Declares a widget that shows series details and a note and lets callers reach its inner labels
 * and buttons. The update methods push state in, and two std::function members carry actions out.
 * One struct type is used twice, for titles and for values, so both labels of a row have the same
 * field name. The note's text exists in two places, the editor and savedNote.
 */
#pragma once

#include "services/models/display_set.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace app::standalone::ui {

// The information tab: facts about the selected series, the DICOM tag button, the series'
// local note with its edit mode, and the program version. Reports the two user actions through
// callbacks; decides nothing.
class StandaloneInfoPanelView : public QWidget {
public:
    explicit StandaloneInfoPanelView(QWidget* parent = nullptr);
    ~StandaloneInfoPanelView() override;

    void updateInformation(const services::models::DisplaySet& displaySet, const QString& imageId);
    void updateInformationEmpty();
    void updateSeriesNote(const QString& note, bool editable);
    void updateNoteEditing(bool editing);
    void updateViewDicomTagsCallback(std::function<void()> callback);
    void updateSeriesNoteChangedCallback(std::function<void(const QString&)> callback);
    void refreshTexts();

    // Static helpers that work from their arguments alone, so they can be called without a panel.
    static QString formatDicomDateTime(const QString& date, const QString& time);
    static QString formatNumber(double value);
    static void updateInfoValue(QLabel* label, const QString& value);
    static void updateTextButton(QPushButton* button, const QString& text);

    // One label per information row, in display order (titles and values each have a set).
    struct Rows {
        QLabel* seriesName = nullptr;
        QLabel* modality = nullptr;
        QLabel* imageCount = nullptr;
        QLabel* pixelSpacing = nullptr;
        QLabel* sliceThickness = nullptr;
        QLabel* resolution = nullptr;
        QLabel* scanTime = nullptr;
    };
    // A reference into this widget, valid only while the widget lives; its pointers start out
    // null.
    const Rows& valueLabels() const { return values; }
    QPushButton* dicomTagsButton() const { return viewDicomTagsButton; }
    QTextEdit* noteTextEdit() const { return noteEdit; }
    QPushButton* noteEditButton() const { return editButton; }
    QPushButton* noteCancelButton() const { return cancelButton; }
    QPushButton* noteConfirmButton() const { return confirmButton; }
    // Returns savedNote, so text being typed in noteEdit does not show up here.
    QString storedNote() const { return savedNote; }
    bool isNoteEditable() const { return noteEditable; }

private:
    void addSeriesInfoSection(QVBoxLayout* layout);
    void addDicomTagButton(QVBoxLayout* layout);
    void addLocalNoteSection(QVBoxLayout* layout);
    void addAboutSection(QVBoxLayout* layout);
    QWidget* createSectionHeader(const QString& title, QLabel** titleLabelOut, QWidget* trailingWidget);
    QLabel* addInfoRow(QVBoxLayout* layout, QLabel** titleLabelOut, const QString& title, const QString& value);
    void confirmNote();

    Rows titles;
    Rows values;
    QLabel* seriesInfoHeaderLabel = nullptr;
    QLabel* localNoteHeaderLabel = nullptr;
    QLabel* viewDicomTagsLabel = nullptr;
    QPushButton* viewDicomTagsButton = nullptr;
    QTextEdit* noteEdit = nullptr;
    QString savedNote;
    bool noteEditable = false;
    QPushButton* editButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QPushButton* confirmButton = nullptr;
    QWidget* noteActionContainer = nullptr;
    // Both callbacks are empty until their update methods set them. Calling an empty std::function
    // throws, so they have to be tested before each call.
    std::function<void()> viewDicomTagsCallback;
    std::function<void(const QString&)> seriesNoteChangedCallback;
};

} // namespace app::standalone::ui
