#pragma once

// The measurements tab of the right panel: one card per measurement record, newest first. A new
// list keeps, moves, updates in place or rebuilds each card, so an unchanged list costs nothing,
// the scroll position survives and a note being typed survives a value update.

#include "services/models/measurement_models.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QSpacerItem;
class QVBoxLayout;

class StandaloneMeasurementPanelView : public QWidget {
public:
    explicit StandaloneMeasurementPanelView(QWidget* parent = nullptr);
    ~StandaloneMeasurementPanelView() override;

    void updateNoteChangedCallback(std::function<void(const QString&, const QString&)> callback);
    void updateMeasurementSelectedCallback(std::function<void(const QString&)> callback);
    void updateMeasurementDeleteRequestedCallback(std::function<void(const QString&)> callback);

    void updateMeasurements(const standalone::services::models::MeasurementListData& list);
    // Re-reads the title and rebuilds every card in the active language.
    void refreshTexts();
    void updateTexts();

private:
    void setupUi();
    void refreshMeasurementCards();
    void clearMeasurementCards();
    QWidget* createRegisteredMeasurementCard(const standalone::services::models::MeasurementRecord& record);
    void applyMeasurementCardSelectionStyles() const;
    void removeBottomStretch();
    void appendBottomStretch();

    QVBoxLayout* cardsLayout = nullptr;
    QScrollArea* scrollArea = nullptr;
    QWidget* scrollContent = nullptr;
    QSpacerItem* bottomStretch = nullptr;
    QLabel* titleLabel = nullptr;
    standalone::services::models::MeasurementListData data;
    QHash<QString, QWidget*> cardsById;
    QHash<QString, QString> cardSignaturesById;
    QString listSignature;
    QLabel* emptyStateLabel = nullptr;
    std::function<void(const QString& recordId, const QString& note)> noteChangedCallback;
    std::function<void(const QString& recordId)> measurementSelectedCallback;
    std::function<void(const QString& recordId)> deleteRequestedCallback;
};
