#pragma once

#include "render/tools/annotation_tool.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QString>

#include <array>
#include <optional>
#include <utility>

class VolumeViewport;

namespace render::tools {

// The MPR crosshairs: in every volume viewport of its group, the line where each other
// viewport's plane cuts this one, all through one world point, the tool centre. Handles on
// the lines move one plane (Drag), all planes (DragAll, at the centre), turn a plane (Rotate)
// or change the other viewport's slab (Slab). Stores no annotations: everything is derived
// from the cameras in each render pass. GUI thread only.
class CrosshairsTool : public AnnotationTool {
public:
    enum class Operation { None = 0, Drag = 1, DragAll = 2, Rotate = 3, Slab = 4 };

    struct HoverCandidate {
        Operation operation = Operation::None;
        QString viewportId;
        QString targetViewportId;
        int handleIndex = -1;

        friend bool operator==(const HoverCandidate&, const HoverCandidate&) = default;
    };

    struct DragStart {
        std::array<double, 3> startWorldPoint{};
        std::array<double, 3> startCenter{};
        double startSlabThickness = 0.05;
        // The slab asked for so far in this drag: the viewport stores thin slabs as 0.05, and
        // re-reading that value would keep a slow drag from ever widening the slab.
        double requestedSlabThickness = 0.05;
        // The part of the pointer's turn not yet applied: rotation goes in 0.01 rad steps.
        double rotationRemainder = 0.0;
    };

    struct ReferenceLineGeometry {
        QString viewportId;
        QString color;
        QPointF direction;
        QPointF normal;
        QPointF center;
        QList<std::pair<QPointF, QPointF>> segments;
        QList<QPointF> rotationHandles;
        QList<QPointF> slabHandles;
        QList<std::pair<QPointF, QPointF>> slabLines;
    };

    explicit CrosshairsTool(ToolProps props);
    ~CrosshairsTool() override;
    static QString toolName() { return QStringLiteral("Crosshairs"); }
    // "Slab: 12.5 mm": the thickness beside a dragged slab handle and in the MPR cell's overlay.
    static QString slabThicknessText(double millimetres);

    bool preMouseDownCallback(const ToolEvent& event) override;
    void mouseDragCallback(const ToolEvent& event) override;
    void mouseUpCallback(const ToolEvent& event) override;
    void onSetToolDisabled() override;
    bool renderAnnotation(const QString& viewportId) override;
    std::shared_ptr<Annotation> addNewAnnotation(const ToolEvent& event, InteractionType type) override;

    bool handleDerivedHover(const ToolEvent& event);
    bool isHoveringDerivedGeometry(const QString& viewportId) const;
    QString hoverOperationName(const QString& viewportId) const;
    QString hoverCursorOperationName(const ToolEvent& event);
    QString operationName(Operation operation) const;
    QString referenceLineColor(const VolumeViewport& other) const;
    // Blend mode by the thickness the viewport then stores, and the thickness.
    void setSlabThicknessForViewport(VolumeViewport& viewport, double thickness) const;

    bool startInteractionIfNearGeometry(const ToolEvent& event);
    void translateTargetViewportByDelta(const ToolEvent& event, VolumeViewport& target);
    void rotateTargetViewport(const ToolEvent& event, VolumeViewport& source, VolumeViewport& target);
    void updateTargetSlabThickness(const ToolEvent& event, VolumeViewport& source, VolumeViewport& target);
    void endInteraction();

    QList<VolumeViewport*> linkedVolumeViewports() const;
    QList<QString> linkedVolumeViewportIds() const;
    bool ensureToolCenter();
    void setToolCenter(const std::array<double, 3>& center);
    std::optional<std::array<double, 3>> getToolCenter() const { return toolCenter; }
    QList<ReferenceLineGeometry> referenceLineGeometries(VolumeViewport& viewport);
    QList<std::pair<QPointF, QPointF>> clippedLineSegments(const QPointF& center, const QPointF& direction,
                                                          double width, double height) const;
    HoverCandidate hoverCandidateFromGeometry(const ToolEvent& event, double tolerance);
    bool isPointNearSegment(const QPointF& point, const QPointF& start, const QPointF& end, double tolerance) const;
    bool isPointNearReferenceLine(const QPointF& point, const QString& targetViewportId, double tolerance) const;
    QList<QPointF> symmetricHandlePair(const QList<QPointF>& handles, int index) const;

    const HoverCandidate& activeInteractionState() const { return activeInteraction; }
    const HoverCandidate& hoverStateValue() const { return hoverState; }
    QList<ReferenceLineGeometry> cachedGeometry(const QString& viewportId) const { return geometryCache.value(viewportId); }

private:
    // Moves the centre onto every shown plane as the cameras now stand; asks for the linked
    // viewports' lines again when it moved.
    void followPlanes();
    // Records the press, claims the gesture and hides the pointer of the pressed viewport.
    void beginInteraction(const ToolEvent& event, const DragStart& start);

    std::optional<std::array<double, 3>> toolCenter;
    double centerGap = 10.0;
    double handleHitTolerance = 6.0;
    double handleRadius = 3.0;
    double centerHitTolerance = 10.0;
    double lineHitTolerance = 6.0;
    QHash<QString, QList<ReferenceLineGeometry>> geometryCache;
    HoverCandidate activeInteraction;
    HoverCandidate hoverState;
    std::optional<DragStart> dragStart;
};

} // namespace render::tools
