#pragma once

#include "render/tools/stateManagement/annotation.h"
#include "render/tools/stateManagement/frame_of_reference_specific_annotation_manager.h"

#include <QList>
#include <QString>

#include <memory>

// The one way into the annotation store: storage plus new UIDs, annotation events and
// redraw requests. GUI thread only; nothing here throws or reports errors.
namespace render::tools::stateManagement {

std::shared_ptr<FrameOfReferenceSpecificAnnotationManager> getAnnotationManager();
// A null manager is ignored. No event, no redraw.
void setAnnotationManager(std::shared_ptr<FrameOfReferenceSpecificAnnotationManager> manager);
// Makes the one reset manager (the same object on every call) current.
void resetAnnotationManager();

// Gives an empty UID a new one, stores, announces AnnotationAdded and redraws the group's
// viewports; returns the UID. A record the manager refuses (no tool name, no key and no frame
// of reference) is neither announced nor redrawn, and gives an empty UID.
QString addAnnotation(const std::shared_ptr<Annotation>& annotation, const QString& groupKey);
void removeAnnotation(const QString& annotationUID);
std::shared_ptr<Annotation> getAnnotation(const QString& annotationUID);
// Tool name first, then group key: the reverse of the manager's order.
QList<std::shared_ptr<Annotation>> getAnnotations(const QString& toolName, const QString& groupKey);
int getNumberOfAnnotations(const QString& toolName, const QString& groupKey);
QList<std::shared_ptr<Annotation>> getAllAnnotations();
// One removed event per removed entry; no redraw.
void removeAnnotations(const QString& toolName, const QString& groupKey);
void removeAllAnnotations();
// Marks the annotation and its ancestors for recomputation; no event, no redraw.
void invalidateAnnotation(const std::shared_ptr<Annotation>& annotation);

std::shared_ptr<Annotation> getParentAnnotation(const std::shared_ptr<Annotation>& annotation);
QList<std::shared_ptr<Annotation>> getChildAnnotations(const std::shared_ptr<Annotation>& annotation);
void addChildAnnotation(const std::shared_ptr<Annotation>& parent, const std::shared_ptr<Annotation>& child);
void clearParentAnnotation(const std::shared_ptr<Annotation>& annotation);

} // namespace render::tools::stateManagement
