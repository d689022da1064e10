#pragma once

#include "render/tools/stateManagement/annotation.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>

namespace render::tools::stateManagement {

// Store of annotations, filed by group key (by default the frame of reference UID) and tool
// name. Lookups by UID go through an index that falls back to walking every list (records
// may get their UID, or a new one, after they were stored). GUI thread only.
class FrameOfReferenceSpecificAnnotationManager {
public:
    using AnnotationList = QList<std::shared_ptr<Annotation>>;

    explicit FrameOfReferenceSpecificAnnotationManager(QString uid);

    const QString& uid() const { return managerUid; }
    QString getGroupKey(const QString& groupKey) const { return groupKey; }

    // Ignores a null record, an empty tool name, and an empty key with no frame of reference;
    // true when the record was stored.
    bool addAnnotation(const std::shared_ptr<Annotation>& annotation, const QString& groupKey);
    std::shared_ptr<Annotation> getAnnotation(const QString& annotationUID) const;
    // Removes the first matching entry of every list; empties lists and groups are dropped.
    void removeAnnotation(const QString& annotationUID);
    // All tools of the group when the tool name is empty.
    AnnotationList getAnnotations(const QString& groupKey, const QString& toolName) const;
    int getNumberOfAnnotations(const QString& groupKey, const QString& toolName) const;
    AnnotationList getAllAnnotations() const;
    AnnotationList removeAnnotations(const QString& groupKey, const QString& toolName);
    AnnotationList removeAllAnnotations();

private:
    QString managerUid;
    QHash<QString, QHash<QString, AnnotationList>> annotations;
    // UID -> a stored record that had that UID; checked on every hit, refreshed by the walk.
    mutable QHash<QString, std::shared_ptr<Annotation>> uidIndex;
};

} // namespace render::tools::stateManagement
