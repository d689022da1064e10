#pragma once

#include "ui/standalone_series_group.h"

#include <QColor>
#include <QIcon>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;
class ElidedLabel;

namespace standalone::ui::widgets {

struct ModalityColors {
    QColor text;
    QColor background;
};

// Colours of a modality badge; unknown modalities take a neutral grey.
ModalityColors modalityColors(const QString& modality);
// Modalities as coloured spans joined by a grey " / ".
QString buildModalityRichText(const QList<QString>& modalities);

} // namespace standalone::ui::widgets

// The card shown on each group row of the study tree: fold arrow, title, date, modalities, counts,
// and a two-click delete button offered while the pointer is over the card.
class StudyGroupItemWidget : public QWidget {
public:
    explicit StudyGroupItemWidget(QWidget* parent = nullptr);
    ~StudyGroupItemWidget() override;

    void update(const StandaloneSeriesGroup& group) const;
    void refreshTexts(const StandaloneSeriesGroup& group) const;
    void updateExpanded(bool expanded) const;
    void setToggleHandler(std::function<void()> handler);
    void setDeleteHandler(std::function<void()> handler);
    void triggerToggle() const;
    bool isDeleteButtonHit(const QPoint& point) const;
    void positionDeleteButton() const;
    void updateDeleteState(bool hovered, bool armed);
    void handleDeleteButtonClicked();

    // Date text as the card shows it (DICOM DA/DT, epoch seconds or milliseconds, or as given).
    static QString displayDate(const QString& latestStudyDate);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    ElidedLabel* modalityLabel = nullptr;
    QLabel* countLabel = nullptr;
    QLabel* dateLabel = nullptr;
    ElidedLabel* titleLabel = nullptr;
    QPushButton* foldButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QIcon trashIcon;
    QWidget* cardFrame = nullptr;
    QVBoxLayout* rootLayout = nullptr;
    QVBoxLayout* cardLayout = nullptr;
    std::function<void()> toggleHandler;
    std::function<void()> deleteHandler;
    bool deleteArmed = false;
};
