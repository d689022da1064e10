#pragma once

#include "render/tools/contour_base_tool.h"

namespace render::tools {

// Base of the contour tools whose contours may belong to a segment. Every override asks
// isContourSegmentationTool() first and behaves as its base when the answer is false. A
// segmentation contour is stamped at creation with the viewport's active segmentation and
// segment, registered with that segment while it is in the annotation state, drawn in the
// segment's colour and offered for interaction only where its segmentation is shown as a
// contour representation. Not registered as a tool.
class ContourSegmentationBaseTool : public ContourBaseTool {
public:
    explicit ContourSegmentationBaseTool(ToolProps props);

    bool renderAnnotation(const QString& viewportId) override;
    QList<std::shared_ptr<Annotation>> filterInteractableAnnotationsForViewport(
        const QString& viewportId, const QList<std::shared_ptr<Annotation>>& annotations) const override;
    std::shared_ptr<Annotation> createAnnotation(const ToolEvent& event,
                                                 const QList<std::array<double, 3>>& points) const override;
    QString addAnnotation(const std::shared_ptr<Annotation>& annotation, const QString& groupKey) override;
    void cancelAnnotation(const std::shared_ptr<Annotation>& annotation) override;
    QVariant annotationStyleProperty(const QString& key, const StyleSpecifier& specifier, AnnotationStyleState state,
                                     ToolMode mode, const std::shared_ptr<Annotation>& annotation) const override;

    virtual bool isContourSegmentationTool() const;

protected:
    bool referencesNearestImageOffItsPlane() const override { return !isContourSegmentationTool(); }

private:
    bool drawingPass = false;
};

// "rgba(r, g, b, a)" of a colour with channels in 0..1: each of r, g, b is 256 × channel
// rounded half away from zero and clamped to 0..255; alpha clamped to 0..1 with three
// significant digits.
QString segmentColorText(const std::array<double, 4>& color);

} // namespace render::tools
