#pragma once

#include "render/core/camera.h"
#include "render/tools/base_tool.h"
#include "render/tools/stateManagement/config/tool_style.h"
#include "render/tools/utilities/drawing/text_box.h"
#include "render/tools/utilities/get_calibrated_units.h"

#include <QList>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QVariant>

#include <array>
#include <memory>
#include <optional>

namespace render::tools {

// Base of every tool whose annotations are drawn and edited with the pointer. One cycle for
// all of them: a press creates an annotation or picks a handle, the text box or the whole
// annotation; drags (and pointer moves while an edit is open) change it; the release ends
// the edit. Every step re-renders the edit's viewports and announces itself with the
// annotation events. Subclasses shape the cycle and the render pass through the template
// operations. GUI thread only.
class AnnotationTool : public AnnotationDisplayTool {
public:
    struct EditData {
        std::shared_ptr<Annotation> annotation;
        QList<QString> renderViewportIds;
        std::optional<int> editedHandleIndex; // absent while the whole annotation or the text box moves
        bool textBoxDrag = false;
        bool isNewAnnotation = false;
        bool moved = false;
        // Where the edit began: pointer moves from other viewports leave it alone, and its end
        // is announced and its cursor restored here wherever the release happens.
        QString viewportId;
        // Press point of a new annotation: pointer moves within a few pixels of it are not a
        // movement that gives the annotation a size.
        std::optional<QPointF> pressCanvas;
        // A new drawing left open by a release: it waits for its next click, no button held.
        bool awaitingClick = false;
        // The edit draws a new annotation (through all its clicks), not an existing one.
        bool newDrawing = false;
        // Where the drawing's last point was placed, and its handles as they were then: a release
        // within the click slack of that place places no point, and a drawing that ends before
        // its next click keeps only these handles, never the point that followed the pointer.
        std::optional<QPointF> placedCanvas;
        QList<std::array<double, 3>> placedPoints;
        // The view of that viewport when the edit began: the edit ends when it changes.
        QString viewReferenceId;
        std::optional<render::core::Camera> viewCamera;
        QSize viewSize;
    };

    explicit AnnotationTool(ToolProps props);
    ~AnnotationTool() override;

    void mouseDragCallback(const ToolEvent& event) override;
    void mouseMoveCallback(const ToolEvent& event) override;
    void mouseUpCallback(const ToolEvent& event) override;
    // Another tool takes the primary button: an open drawing of this tool ends (see
    // endDrawingForToolChange), so that the next press draws with the new tool.
    void onSetToolEnabled() override;
    void onSetToolPassive() override;
    void onSetToolDisabled() override;
    bool renderAnnotation(const QString& viewportId) override;

    // Starts a new annotation at the pointer; empty when the event has no world point or
    // nothing could be created.
    virtual std::shared_ptr<Annotation> addNewAnnotation(const ToolEvent& event, InteractionType type);
    virtual bool isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                 double proximity) const;
    // The first handle within proximity canvas pixels (stored as the active handle), −1 for
    // the text box, empty for neither.
    virtual std::optional<int> getHandleNearImagePoint(const ToolEvent& event,
                                                       const std::shared_ptr<Annotation>& annotation,
                                                       double proximity) const;
    virtual void toolSelectedCallback(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation);
    virtual void handleSelectedCallback(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                        int handleIndex);
    virtual QString addAnnotation(const std::shared_ptr<Annotation>& annotation, const QString& groupKey);
    virtual void cancelAnnotation(const std::shared_ptr<Annotation>& annotation);
    virtual QVariant annotationStyleProperty(const QString& key, const StyleSpecifier& specifier,
                                             AnnotationStyleState state, ToolMode mode,
                                             const std::shared_ptr<Annotation>& annotation) const;
    virtual QList<std::array<double, 3>> initialPoints(const ToolEvent& event) const;
    virtual int initialHandleIndex() const;
    virtual void renderShape(Viewport* viewport, const QString& viewportId,
                             const std::shared_ptr<Annotation>& annotation, const QList<QPointF>& canvasPoints,
                             const QVariant& color, const QVariant& lineWidth, const QVariant& lineDash,
                             const QVariant& shadow);
    // The text box lines; measurement tools also write their cached statistics here.
    virtual QList<QString> textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const;
    virtual int minimumPointCount() const;
    virtual QList<QPointF> textBoxAnchorPoints(const QList<QPointF>& canvasPoints) const;
    virtual bool renderOnlyActiveHandle() const;
    virtual bool renderHandlesOnHighlight() const;
    virtual bool renderActiveHandle() const;
    virtual QVariant handleRadiusForAnnotation(const std::shared_ptr<Annotation>& annotation,
                                               const QVariant& styleRadius) const;
    virtual bool supportsVolumeViewport() const;
    virtual bool isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const;
    virtual void updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation, int handleIndex);
    // False keeps the edit open (tools that collect several clicks).
    virtual bool beforeEndCallback(const ToolEvent& event);
    virtual void afterEndCallback(const ToolEvent& event);
    // The open edit's view is about to change (viewStillShown) or has changed: the edit ends as it
    // stands when drawn enough, else its new annotation is removed; while its image is still
    // shown its statistics are then brought up to date there. The handles never take another
    // image's or frame's positions, nor the statistics another image's values.
    void endEditForViewChange(bool viewStillShown);
    virtual void endEditOnViewChange();
    // The open edit may end as it stands: any edit of an existing annotation, a new one once the
    // pointer has given it a size.
    virtual bool isDrawnEnough() const;
    // The shape on these canvas points has nothing the user drew: points placed on the previous
    // one (a double click, a click within the slack of the last), a region without width or
    // height. A new drawing never ends so; the press is taken as no point. By default the first
    // two points on one place (a line's or an arrow's end on its start, a circle's radius, a
    // bidirectional's long axis).
    virtual bool isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const;
    // A new annotation (or a multi-part one) still being drawn ends as the view change ends it:
    // as it stands when drawn enough, else removed. Edits of existing annotations go on to their
    // release.
    void endDrawingForToolChange();

    // The drawing that waits for its next click, if any.
    static AnnotationTool* drawingAwaitingClick();
    // The drawing was left before its next click (the pointer went to another cell or out of its
    // own, a press landed in another cell): it ends with the points clicked, or goes when they
    // make no shape.
    void endDrawingLeftBeforeItsClick();
    // The second press of a double click whose first click ended a drawing, on that place with the
    // pointer not moved on meanwhile: it starts nothing.
    static bool isPressOnJustFinishedDrawing(const ToolEvent& event);
    // Pointer moves away from that place, or in another viewport, let presses there act again.
    static void pointerMovedTo(const ToolEvent& event);
    // The drawing lent its pointer to a view gesture that has not ended yet.
    bool isLentToViewGesture() const;
    // A view gesture (window/level, pan, zoom) pressed while this drawing waits for a click takes
    // the pointer until its release: the drawing gets none of its events, and the end of the
    // drawing meanwhile (its view changed under a pan or zoom) leaves the gesture's interaction
    // alone. `resumeLentDrawing` hands the pointer back to a drawing still open.
    void lendPointerToViewGesture();
    static void resumeLentDrawing();

    std::optional<EditData>& editData() { return edit; }
    const std::optional<EditData>& editData() const { return edit; }
    void resetEditData() { edit.reset(); }
    bool isDrawing() const { return drawing; }
    void setDrawing(bool value) { drawing = value; }

    void activateDraw();
    void deactivateDraw();
    void hideCursorForViewport(const QString& viewportId) const;
    void resetCursorForViewport(const QString& viewportId) const;
    void dragCallback(const ToolEvent& event);
    void endCallback(const ToolEvent& event);
    bool isPointInsideTextBox(const Viewport* viewport, const std::shared_ptr<Annotation>& annotation,
                              const QPointF& canvasPoint) const;
    // Polyline length of index points, each axis difference divided by the scale of that axis.
    double calculateLengthInIndex(const utilities::CalibratedLengthUnitsAndScale& scale,
                                  const QList<std::array<double, 3>>& points) const;
    QString roundNumber(double value, int decimals) const;
    void updateTextBoxWorldBoundingBox(Viewport* viewport, const std::shared_ptr<Annotation>& annotation,
                                       const utilities::drawing::TextBoxRect& rect) const;

    // Distance from point to the segment start–end (to start when the segment is a point).
    static double distanceToSegment(const QPointF& point, const QPointF& start, const QPointF& end);
    // Two copies of the event's world point (none without one): a shape drawn from the press
    // whose second point follows the pointer.
    static QList<std::array<double, 3>> twoPointsAtPointer(const ToolEvent& event);
    // The pointer within proximity of the segment from canvas point 0 to canvas point 1.
    static bool isNearFirstSegment(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity);
    // Two canvas points no farther apart than the slack the interactor allows a press before it
    // becomes a drag (3 px along either axis): one place for the user's hand.
    static bool onSamePlace(const QPointF& a, const QPointF& b);
    // The first two canvas points on one place (a line, an arrow, a circle's radius).
    static bool firstTwoOnSamePlace(const QList<QPointF>& canvasPoints);
    // An extent on the canvas within that slack.
    static bool withinSlack(double extent);

protected:
    // The open drawing's shape collapsed on its viewport's canvas (isCollapsedOnCanvas).
    bool drawnShapeCollapsed() const;

private:
    // Opens an edit of an existing annotation (handle, text box or whole).
    void beginEdit(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                   std::optional<int> handleIndex, bool textBoxDrag);
    // Steps after the end was accepted: announced in the edit's own viewport.
    void finishEdit(const ToolEvent& event);
    void abandonNewAnnotation();
    void claimOpenEdit();
    void releaseOpenEdit();
    // Gives up the interaction at the end of an edit, unless a view gesture holds it.
    void releaseInteraction();

    std::optional<EditData> edit;
    bool drawing = false;
};

// Polyline length of index points, each axis difference divided by the scale of that axis;
// NaN below two points.
double calibratedIndexLength(const utilities::CalibratedLengthUnitsAndScale& scale,
                             const QList<std::array<double, 3>>& points);

// Every handle point of the annotation is a finite world point.
bool hasFiniteHandlePoints(const stateManagement::Annotation& annotation);

} // namespace render::tools
