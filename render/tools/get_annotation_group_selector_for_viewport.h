#pragma once

#include <QString>

namespace render::tools {

// The key under which a viewport's annotations are filed: its frame of reference UID, else
// (stack viewports) its view reference id, else the viewport id itself.
QString getAnnotationGroupSelectorForViewport(const QString& viewportId);

} // namespace render::tools
