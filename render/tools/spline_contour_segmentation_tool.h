#pragma once

#include "render/core/events/render_event_target.h"
#include "render/tools/spline_roi_tool.h"

#include <QString>

#include <memory>

namespace render::tools {

// A cut or merge of an annotation has completed. Nothing in the system dispatches it yet.
struct AnnotationCutMergeProcessCompletedEvent {
    QString viewportId; // not read
    std::shared_ptr<stateManagement::Annotation> annotation;
};

// "SplineContourSegmentationTool": the spline tool drawing contours of the viewport's active
// segment. It shows no area. While enabled, passive or active it listens for completed cuts
// and merges of its own contours and, when its configuration asks for it, converts them.
class SplineContourSegmentationTool : public SplineROITool {
public:
    explicit SplineContourSegmentationTool(ToolProps props);
    ~SplineContourSegmentationTool() override;
    static QString toolName() { return QStringLiteral("SplineContourSegmentationTool"); }

    void onSetToolActive() override;
    void onSetToolEnabled() override;
    void onSetToolPassive() override;
    void onSetToolDisabled() override;
    bool isContourSegmentationTool() const override { return true; }

    // Replaces the listener; one at most.
    void initializeListeners();
    void removeListeners();
    void annotationCutMergeCompleted(const AnnotationCutMergeProcessCompletedEvent& event) const;

private:
    render::events::RenderEventTarget::Subscription cutMergeSubscription;
};

} // namespace render::tools
