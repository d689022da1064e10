/*
 * Captures segmentation state events as plain strings, so a test can compare a whole sequence of
 * them with one expected list. The log subscribes in its constructor, and its listeners append to
 * a shared string list that a test reads or drains. The fixture pairs such a log with the
 * process-wide state manager, which it resets around each test. The log exists before the first
 * reset runs, so whatever that reset fires is recorded too.
 */
#pragma once

#include "render/core/rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmora::test::segmentation {

namespace seg = ::render::tools::stateManagement::segmentation;
using Events = ::render::events::RenderEventTarget;

// Records every state-manager event on the engine's target as one text each, in order:
// "added:S", "modified:S", "data:S:1,2:idx", "repr:V:S:type", "removed:S".
class SegmentationEventLog {
public:
    // The listeners capture this, so the object must stay at one address while the subscriptions
    // live; don't copy or move it.
    SegmentationEventLog()
    {
        auto& target = RenderingEngine::instance()->eventTarget();
        subscriptions.push_back(target.addEventListener<seg::SegmentationAddedEvent>(
            [this](const seg::SegmentationAddedEvent& e) { log << QStringLiteral("added:%1").arg(e.segmentationId); }));
        subscriptions.push_back(target.addEventListener<seg::SegmentationModifiedEvent>(
            [this](const seg::SegmentationModifiedEvent& e) {
                // Logged before the handler runs, so events the handler triggers come after this
                // entry.
                log << QStringLiteral("modified:%1").arg(e.segmentationId);
                // A copy, so the handler may clear itself while it runs.
                const auto handler = onModified;
                if (handler)
                    handler(e);
            }));
        subscriptions.push_back(target.addEventListener<seg::SegmentationDataModifiedEvent>(
            [this](const seg::SegmentationDataModifiedEvent& e) {
                // Slices keep the event's order; an empty list leaves the field blank, as in
                // "data:S::2".
                QStringList slices;
                for (int s : e.modifiedSlices)
                    slices << QString::number(s);
                log << QStringLiteral("data:%1:%2:%3")
                           .arg(e.segmentationId, slices.join(QLatin1Char(',')),
                                e.segmentIndex ? QString::number(*e.segmentIndex) : QStringLiteral("none"));
            }));
        subscriptions.push_back(target.addEventListener<seg::SegmentationRepresentationModifiedEvent>(
            [this](const seg::SegmentationRepresentationModifiedEvent& e) {
                log << QStringLiteral("repr:%1:%2:%3").arg(e.viewportId, e.segmentationId).arg(int(e.type));
            }));
        subscriptions.push_back(target.addEventListener<seg::SegmentationRemovedEvent>(
            [this](const seg::SegmentationRemovedEvent& e) { log << QStringLiteral("removed:%1").arg(e.segmentationId); }));
    }

    QStringList take()
    {
        QStringList out = log;
        log.clear();
        return out;
    }

    QStringList log;
    std::function<void(const seg::SegmentationModifiedEvent&)> onModified;

private:
    // Declared last and so destroyed first, while the log and handler the listeners use still
    // exist.
    std::vector<Events::Subscription> subscriptions;
};

// With the default of -1 no ordinary segment is active; indices {1, 2} with activeIndex 2 make
// just segment 2 active.
inline seg::Segmentation makeSegmentation(const QString& id, const QList<int>& segmentIndices, int activeIndex = -1)
{
    seg::Segmentation segmentation;
    segmentation.segmentationId = id;
    segmentation.label = id;
    for (int index : segmentIndices)
        segmentation.segments.insert(index, seg::Segment{index, QStringLiteral("Segment %1").arg(index), false,
                                                         index == activeIndex, {}});
    return segmentation;
}

// Starts and ends every test with an empty manager and records its events.
class SegmentationStateTest : public ::testing::Test {
protected:
    void SetUp() override { seg::SegmentationStateManager::instance().resetState(); }
    void TearDown() override { seg::SegmentationStateManager::instance().resetState(); }

    seg::SegmentationStateManager& manager() { return seg::SegmentationStateManager::instance(); }
    // ASSERT_TRUE returns from this helper alone, so after a refused add the test body goes on,
    // already marked as failed.
    void add(const seg::Segmentation& segmentation) { ASSERT_TRUE(manager().addSegmentation(segmentation, true)); }

    SegmentationEventLog events;
};

} // namespace velmora::test::segmentation
