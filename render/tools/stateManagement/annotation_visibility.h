#pragma once

#include <QString>

// The hidden set: annotations the tools treat as invisible. Hiding a selected annotation
// deselects it. GUI thread only.
namespace render::tools::stateManagement {

// False when no annotation with the UID exists.
bool isAnnotationVisible(const QString& annotationUID);
bool checkAndSetAnnotationVisibility(const QString& annotationUID);
void showAllAnnotations();
void setAnnotationVisibility(const QString& annotationUID, bool visible);

} // namespace render::tools::stateManagement
