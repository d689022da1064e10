/*
 * Declares a widget that shows segment meshes in a 3D view beneath overlay boxes, and a main
 * window that holds a pointer to one. A caller hands over a series, its image ids, a segmentation
 * id and the surfaces. The volume comes through a QFuture, so the result or the failure arrives
 * later, tagged with a request number. Row order, labels and visibility are kept by segment index,
 * next to single flags for the whole list. The accessors hand out that state and the child widgets
 * directly.
 */
#pragma once

#include "render/cache/iimage_volume.h"
#include "render/polymorphicSegmentation/surface/surface_data.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QWidget>

#include <vtkSmartPointer.h>

#include <functional>
#include <memory>

// Names are enough here because the members are pointers; code that calls into one of these types
// must include its header.
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class Volume3DViewChrome;
class VolumeViewport3D;
class vtkPolyData;

using SegmentSurfaceList = QList<render::polymorphicSegmentation::surface::SurfaceData>;

// One segmentation's surfaces, one coloured mesh per segment, in the 3D view of its series, with a
// title box, a view-direction box and the segment list. The series volume is loaded but not drawn.
// Of several requests only the newest is shown. GUI thread only.
class Segmentation3DViewportWidget : public QWidget {
public:
    using VolumeRequest =
        std::function<QFuture<render::cache::IImageVolume>(const QString& volumeId, const QList<QString>& imageIds)>;

    explicit Segmentation3DViewportWidget(QWidget* parent);
    // Defined out of line because chrome is a unique_ptr to a type that is only declared here, and
    // deleting it needs the full type.
    ~Segmentation3DViewportWidget() override;

    void updateSegmentationSurfaceData(const QString& seriesId, const QList<QString>& imageIds,
                                       const QString& segmentationId, const SegmentSurfaceList& surfaces);
    void refreshTexts();
    // How the series volume is built; the volume cache unless replaced.
    void updateVolumeRequest(VolumeRequest request);

    void updateSingleSegmentationSurfaceVisible(int segmentIndex, bool visible);
    void updateAllSegmentationSurfacesVisible(bool visible);
    void updateSegmentationDetailExpanded(bool expanded);
    QString segmentLabelForIndex(int segmentIndex) const;
    static QString colorForSegmentIndex(int segmentIndex);

    // The string and list accessors return references into the widget, so a caller that needs a
    // value across an update must copy it.
    const QString& id() const { return viewportId; }
    const QString& volumeId() const { return currentVolumeId; }
    const QString& shownSegmentationId() const { return segmentationId; }
    const QList<int>& rows() const { return segmentIndices; }
    // An index with no entry counts as shown, so true does not prove that the segment exists;
    // rows() tells that.
    bool segmentShown(int segmentIndex) const { return segmentVisibility.value(segmentIndex, true); }
    // Reads a stored flag and does not work it out from segmentVisibility, so code that changes
    // one has to keep the other in step.
    bool allShown() const { return allSegmentsVisible; }
    bool expanded() const { return detailExpanded; }
    VolumeViewport3D* volumeViewport() const { return viewport; }
    QLabel* title() const { return titleLabel; }
    QLabel* subtitle() const { return subtitleLabel; }
    QComboBox* viewDirectionSelector() const { return viewDirectionComboBox; }
    QFrame* segmentPanel() const { return detailPanel; }
    QLabel* segmentPanelTitle() const { return detailTitleLabel; }
    QPushButton* showAllButton() const { return allVisibilityButton; }
    QPushButton* expandButton() const { return detailToggleButton; }
    QScrollArea* segmentScrollArea() const { return detailScrollArea; }
    QVBoxLayout* segmentRowsLayout() const { return detailItemsLayout; }
    QLabel* statusLine() const;
    QLabel* noticeLine() const;
    QWidget* loadingSpinner() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void createOverlayControls();
    void createSegmentationDetailPanel();
    void repositionOverlays();
    void updateStatus(const QString& text, bool visible);
    void updateStatusByKey(const QString& key, bool visible);
    void applySelectedViewDirection(int index) const;
    void rebuildSegmentationDetailItems();
    void updateSegmentationDetailControls();
    QPushButton* createEyeButton(QWidget* parent, bool visible, const QString& toolTip) const;
    void updateEyeButton(QPushButton* button, bool visible) const;
    // A segment's mesh as it is drawn, normals included.
    struct DrawnSurface {
        int segmentIndex = 0;
        vtkSmartPointer<vtkPolyData> mesh;
    };
    // The request number travels with the result so that it can be compared with latestRequest
    // before anything on screen is replaced.
    void showLoadedSurfaces(quint64 request, const QString& volumeId, const QString& segmentationId,
                            const QList<DrawnSurface>& meshes);
    void showLoadFailure(quint64 request, const QString& reason);

    QString viewportId;
    QString currentVolumeId;
    VolumeViewport3D* viewport = nullptr;
    QFrame* titleOverlay = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* subtitleLabel = nullptr;
    QFrame* directionOverlay = nullptr;
    QLabel* viewDirectionLabel = nullptr;
    QComboBox* viewDirectionComboBox = nullptr;
    QFrame* detailPanel = nullptr;
    QLabel* detailTitleLabel = nullptr;
    QPushButton* allVisibilityButton = nullptr;
    QPushButton* detailToggleButton = nullptr;
    QScrollArea* detailScrollArea = nullptr;
    QVBoxLayout* detailItemsLayout = nullptr;
    std::unique_ptr<Volume3DViewChrome> chrome;
    QString segmentationId;
    // Holds the order of the segments, which the two hashes below cannot give because QHash has no
    // defined order.
    QList<int> segmentIndices;
    QHash<int, QString> segmentLabels;
    QHash<int, bool> segmentVisibility;
    bool detailExpanded = false;
    bool allSegmentsVisible = true;
    // Number of the newest accepted request: an older one's result or failure is dropped.
    quint64 latestRequest = 0;
    // Calling an empty std::function throws, so this must hold a target before a load starts.
    VolumeRequest volumeRequest;
};

class Segmentation3DWindow : public QMainWindow {
public:
    explicit Segmentation3DWindow(QWidget* parent);
    ~Segmentation3DWindow() override = default;

    void updateSegmentationSurfaceData(const QString& seriesId, const QList<QString>& imageIds,
                                       const QString& segmentationId, const SegmentSurfaceList& surfaces) const;
    void refreshTexts();
    Segmentation3DViewportWidget* viewportWidget() const { return viewWidget; }

private:
    Segmentation3DViewportWidget* viewWidget = nullptr;
};
