#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <array>
#include <optional>

namespace render::tools::stateManagement {

// The plane an annotation lies in.
struct ReferencePlane {
    QString frameOfReferenceUID;
    std::optional<std::array<double, 3>> point;
    std::optional<std::array<double, 3>> upVector;
    std::optional<std::array<double, 3>> rightVector; // view-up x view-plane normal
};

// Corners of a text box as last drawn, in world coordinates; used to hit-test the box.
struct TextBoxWorldBoundingBox {
    std::array<double, 3> topLeft{0.0, 0.0, 0.0};
    std::array<double, 3> topRight{0.0, 0.0, 0.0};
    std::array<double, 3> bottomLeft{0.0, 0.0, 0.0};
    std::array<double, 3> bottomRight{0.0, 0.0, 0.0};
};

struct TextBoxState {
    bool hasMoved = false; // dragged away from its automatic place
    std::array<double, 3> worldPosition{0.0, 0.0, 0.0};
    TextBoxWorldBoundingBox worldBoundingBox;
};

// One thing a tool has drawn. Shared by pointer between the annotation manager, the tools
// and the services, and changed in place by all of them.
struct Annotation {
    QString annotationUID;
    QString parentAnnotationUID;
    QList<QString> childAnnotationUIDs;
    bool highlighted = false;
    bool isLocked = false;    // mirrors the locked set
    bool isVisible = true;    // mirrors the hidden set
    bool invalidated = false; // statistics must be recomputed
    bool isSelected = false;  // mirrors the selection
    QString toolName;
    QString frameOfReferenceUID;
    QString volumeId;
    QString referencedImageId;
    std::optional<std::array<double, 3>> cameraFocalPoint;
    std::optional<std::array<double, 3>> viewPlaneNormal;
    std::optional<std::array<double, 3>> cameraPosition;
    std::optional<std::array<double, 3>> viewUp;
    std::optional<int> sliceIndex;
    std::optional<ReferencePlane> referencePlane;
    QList<std::array<double, 3>> handlePoints;
    std::optional<int> activeHandleIndex;
    TextBoxState textBox;
    QString segmentationId;
    std::optional<int> segmentIndex;
    QList<std::array<double, 3>> contourPolyline;
    bool contourClosed = false;
    QString label;
    // View reference id -> QVariantMap of statistic names to values; also "splineClosed".
    QHash<QString, QVariant> cachedStats;
};

} // namespace render::tools::stateManagement
