#pragma once

#include "render/tools/stateManagement/annotation.h"
#include "render/tools/tool_types.h"

#include <QList>

#include <functional>
#include <memory>

// The annotations a press or a hover may pick on the event's viewport. GUI thread only.
namespace render::tools {

class AnnotationTool;

// The annotation tools among the Active tools, then the Passive tools, of the event viewport's
// group, each in group order.
QList<AnnotationTool*> getAnnotationToolsForMouseEvent(const ToolEvent& event);

// Calls visit for each annotation of the tools, in tool order and then storage order, that lies
// on what the viewport shows and is unlocked and visible, until visit answers true; answers
// whether one did.
bool forEachInteractableAnnotation(
    const ToolEvent& event, const QList<AnnotationTool*>& tools,
    const std::function<bool(AnnotationTool*, const std::shared_ptr<stateManagement::Annotation>&)>& visit);

} // namespace render::tools
