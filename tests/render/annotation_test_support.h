#pragma once

// Helpers shared by the annotation state, scheduler and drawing tests.

#include "data/dicom/metadata/metadata_registry.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/viewport.h"
#include "render/tools/stateManagement/annotation_events.h"
#include "support/render_fixtures.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <functional>

#include <string>
#include <vector>

namespace velmora::test::annotation {

// What the test metadata provider answers for an image id cached by these helpers.
struct TestImageInfo {
    QString frameOfReferenceUID; // none when empty
    QString modality;            // no general series module when empty
    bool pixelSpacing = true;    // image-plane module carries row and column spacing
};

inline QHash<QString, TestImageInfo>& testImageTable()
{
    static QHash<QString, TestImageInfo> table;
    return table;
}

inline QMutex& testImageMutex()
{
    static QMutex mutex;
    return mutex;
}

inline void registerTestImageProvider()
{
    static const bool registered = [] {
        data::dicom::MetaData::instance().addProvider(
            [](const QString& typeKey, const QString& imageId) -> std::optional<data::dicom::ModuleMetadata> {
                QMutexLocker locker(&testImageMutex());
                const auto found = testImageTable().constFind(imageId);
                if (found == testImageTable().constEnd())
                    return std::nullopt;
                if (typeKey == QStringLiteral("imagePlaneModule")) {
                    data::dicom::ImagePlaneModuleMetadata plane;
                    if (!found->frameOfReferenceUID.isEmpty())
                        plane.frameOfReferenceUID = found->frameOfReferenceUID;
                    if (found->pixelSpacing) {
                        plane.rowPixelSpacing = 1.0;
                        plane.columnPixelSpacing = 1.0;
                    }
                    return data::dicom::ModuleMetadata{plane};
                }
                if (typeKey == QStringLiteral("generalSeriesModule") && !found->modality.isEmpty()) {
                    data::dicom::GeneralSeriesModuleMetadata series;
                    series.modality = found->modality;
                    return data::dicom::ModuleMetadata{series};
                }
                return std::nullopt;
            },
            1000);
        return true;
    }();
    (void)registered;
}

// Caches a one-slice image of the given values and describes it to the metadata registry.
inline QString cacheTestImage(const velmora::test::render::Geometry& geometry,
                              const std::function<double(int, int)>& value, const TestImageInfo& info)
{
    registerTestImageProvider();
    const QString id = velmora::test::render::cacheStackImage(geometry, value);
    QMutexLocker locker(&testImageMutex());
    testImageTable().insert(id, info);
    return id;
}

// An 8 x 8 image whose image-plane module carries the frame of reference (none when empty).
inline QString cacheImageWithFrameOfReference(const QString& frameOfReferenceUID)
{
    velmora::test::render::Geometry g;
    g.dims = {8, 8, 1};
    return cacheTestImage(g, [](int i, int j) { return i + j; }, {frameOfReferenceUID, {}, true});
}

// A stack viewport registered in the rendering engine for the life of the guard.
class EngineViewport {
public:
    explicit EngineViewport(const QString& id)
        : viewportId(id)
    {
        RenderingEngine::instance()->addViewport(id, RenderViewportType::Stack);
        viewport = RenderingEngine::instance()->getStackViewport(id);
        if (viewport)
            viewport->resize(300, 200);
    }
    ~EngineViewport() { unregister(); }
    EngineViewport(const EngineViewport&) = delete;
    EngineViewport& operator=(const EngineViewport&) = delete;

    // Removes and destroys the viewport now.
    void unregister()
    {
        if (!viewport)
            return;
        RenderingEngine::instance()->removeViewport(viewportId);
        delete viewport;
        viewport = nullptr;
    }

    StackViewport* operator->() const { return viewport; }
    StackViewport* get() const { return viewport; }
    const QString& id() const { return viewportId; }

private:
    QString viewportId;
    StackViewport* viewport = nullptr;
};

// Runs the queued calls posted so far, and only those.
inline void runOneTurn()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

inline void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Records the five annotation events dispatched on the engine's target, in order.
class AnnotationEventLog {
public:
    AnnotationEventLog()
    {
        auto& target = RenderingEngine::instance()->eventTarget();
        subscriptions.push_back(target.addEventListener<::render::tools::AnnotationAddedEvent>(
            [this](const auto& e) { add("added", e.annotation, e.viewportId); }));
        subscriptions.push_back(target.addEventListener<::render::tools::AnnotationModifiedEvent>(
            [this](const auto& e) { add("modified", e.annotation, e.viewportId); }));
        subscriptions.push_back(target.addEventListener<::render::tools::AnnotationCompletedEvent>(
            [this](const auto& e) { add("completed", e.annotation, e.viewportId); }));
        subscriptions.push_back(target.addEventListener<::render::tools::AnnotationRemovedEvent>(
            [this](const auto& e) { add("removed", e.annotation, e.viewportId); }));
        subscriptions.push_back(target.addEventListener<::render::tools::AnnotationSelectionChangedEvent>(
            [this](const auto& e) {
                selections.push_back(e.selectedUIDs);
                entries.push_back("selection");
            }));
    }

    std::vector<std::string> entries;               // "added:<uid>@<viewport>"
    std::vector<QList<QString>> selections;         // each selection event's list
    std::vector<std::shared_ptr<::render::tools::stateManagement::Annotation>> annotations;

private:
    void add(const char* kind, const std::shared_ptr<::render::tools::stateManagement::Annotation>& a,
             const QString& viewportId)
    {
        annotations.push_back(a);
        entries.push_back(std::string(kind) + ":" + (a ? a->annotationUID.toStdString() : "<null>") + "@"
                          + viewportId.toStdString());
    }

    std::vector<::render::events::RenderEventTarget::Subscription> subscriptions;
};

} // namespace velmora::test::annotation
