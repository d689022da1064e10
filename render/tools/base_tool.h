#pragma once

#include "render/tools/stateManagement/annotation.h"
#include "render/tools/stateManagement/config/helpers.h"
#include "render/tools/tool_types.h"

#include <QList>
#include <QPointF>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class Viewport;

namespace render::tools {

// Root of every tool. The tool group owns its tools through this class and sets their mode;
// the pointer dispatch reaches a tool only through these virtual operations.
class BaseTool {
public:
    explicit BaseTool(ToolProps props);
    virtual ~BaseTool();

    BaseTool(const BaseTool&) = delete;
    BaseTool& operator=(const BaseTool&) = delete;

    virtual bool preMouseDownCallback(const ToolEvent& event);
    virtual bool mouseDownAnnotationAction(const ToolEvent& event);
    virtual bool mouseDownCallback(const ToolEvent& event);
    virtual void mouseDragCallback(const ToolEvent& event);
    virtual void mouseMoveCallback(const ToolEvent& event);
    virtual void mouseUpCallback(const ToolEvent& event);
    virtual void mouseWheelCallback(const ToolEvent& event);
    virtual void onSetToolActive();
    virtual void onSetToolEnabled();
    virtual void onSetToolPassive();
    virtual void onSetToolDisabled();

    QString name() const { return toolName; }
    QString getToolName() const { return toolName; }
    QString toolGroupId() const { return groupId; }
    const ToolConfiguration& configuration() const { return toolConfiguration; }
    ToolConfiguration& mutableConfiguration() { return toolConfiguration; }
    void setConfiguration(ToolConfiguration value) { toolConfiguration = value; }
    void setMode(ToolMode value) { toolMode = value; }
    ToolMode mode() const { return toolMode; }
    void setPrimary(bool value) { primary = value; }
    bool isPrimary() const { return primary; }

private:
    QString toolName;
    QString groupId;
    ToolConfiguration toolConfiguration;
    ToolMode toolMode = ToolMode::Disabled;
    bool primary = false;
};

// Base of every tool that shows annotations on a viewport: the annotation render pass calls
// renderAnnotation for each such tool of the viewport's tool group that is not disabled.
class AnnotationDisplayTool : public BaseTool {
public:
    using Annotation = stateManagement::Annotation;
    using AnnotationStyleState = stateManagement::config::AnnotationStyleState;

    explicit AnnotationDisplayTool(ToolProps props);

    // Draws the tool's annotations for the viewport into its overlay; true when at least one was drawn.
    virtual bool renderAnnotation(const QString& viewportId);
    // The visible annotations, in input order, that lie on what the viewport shows now.
    virtual QList<std::shared_ptr<Annotation>> filterInteractableAnnotationsForViewport(
        const QString& viewportId, const QList<std::shared_ptr<Annotation>>& annotations) const;
    // A new record stamped with the event viewport's image, slice and camera; not stored.
    // Empty only for an MPR viewport without a camera.
    virtual std::shared_ptr<Annotation> createAnnotation(const ToolEvent& event,
                                                         const QList<std::array<double, 3>>& points) const;

    QString currentToolName() const { return getToolName(); }

protected:
    // Whether a drawing on an MPR plane that is no source image's own plane references the image
    // nearest it, so that it can be stored and listed with that image. A segmentation contour is
    // stored with its image alone, without its plane, and so keeps only a plane's own image.
    virtual bool referencesNearestImageOffItsPlane() const { return true; }

public:

    AnnotationStyleState styleStateForAnnotation(const std::shared_ptr<Annotation>& annotation) const;
    // Every handle projected to the canvas; absent below minimumPointCount handles or when one
    // does not project.
    std::optional<QList<QPointF>> canvasCoordinatesForAnnotation(const Viewport* viewport,
                                                                 const std::shared_ptr<Annotation>& annotation,
                                                                 int minimumPointCount) const;
    // Whether the annotation belongs on the viewport's current image or slice.
    bool isAnnotationReferenceViewable(const Viewport* viewport, const std::shared_ptr<Annotation>& annotation) const;
    bool isAnnotationReferenceViewableForViewport(const QString& viewportId,
                                                  const std::shared_ptr<Annotation>& annotation) const;
};

} // namespace render::tools
