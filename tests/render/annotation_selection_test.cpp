/*
 * Tests selection, locking and visibility of annotations, each of which is kept twice: as a set of
 * UIDs and as a flag on the annotation record. The two can differ, since a UID may be in a set
 * without a record and a flag may be changed by hand, and much of the testing is about which one a
 * call reads or writes. The fixture installs a fresh manager with four records for each test and
 * empties the sets before and after. The table tests reset state, run a row's action under an
 * event log, then compare sets, flags and announcements.
 */
#include "annotation_test_support.h"

#include "render/tools/stateManagement/annotation_locking.h"
#include "render/tools/stateManagement/annotation_selection.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/annotation_visibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace sm = render::tools::stateManagement;
using sm::Annotation;
using velmora::test::annotation::AnnotationEventLog;

namespace {

// Takes the list by value and sorts that copy, so comparisons do not depend on the order in which
// a set returns its UIDs.
QList<QString> sorted(QList<QString> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Fresh manager holding A, B, C (Length) and D (Angle); the three sets start empty.
class AnnotationFlags : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Replacing the manager renews the records but not the sets, which live outside it; hence
        // the separate clearSets call.
        sm::setAnnotationManager(std::make_shared<sm::FrameOfReferenceSpecificAnnotationManager>("T"));
        for (const char* uid : {"A", "B", "C", "D"}) {
            auto a = std::make_shared<Annotation>();
            a->annotationUID = uid;
            // D alone has another tool name, which gives the lookup by tool name something to
            // leave out.
            a->toolName = QString(uid) == "D" ? "Angle" : "Length";
            a->frameOfReferenceUID = "F";
            sm::getAnnotationManager()->addAnnotation(a, QString());
        }
        clearSets();
    }
    void TearDown() override { clearSets(); }

    static void clearSets()
    {
        sm::unlockAllAnnotations();
        sm::showAllAnnotations();
        // For deselection an empty UID means everything, whereas locking and hiding ignore an
        // empty UID.
        sm::deselectAnnotation(QString());
    }

    // Callers dereference the result at once, so pass only UIDs that have a record.
    static std::shared_ptr<Annotation> get(const char* uid) { return sm::getAnnotation(uid); }
    // Reads the flags from the records, not the selection set. A selected UID without a record,
    // such as "ghost", therefore never appears here.
    static QList<QString> selectedFlags()
    {
        QList<QString> uids;
        for (const char* uid : {"A", "B", "C", "D"})
            if (get(uid)->isSelected)
                uids.append(uid);
        return uids;
    }
};

} // namespace

// Each row: setup, the call under test, then the selection set, the flags, and the lists
// announced by the call.
TEST_F(AnnotationFlags, SelectionTable)
{
    struct Row {
        const char* name;
        std::function<void()> setup;
        std::function<void()> act;
        QList<QString> selected;
        QList<QString> flags;
        // One inner list per announcement, holding the whole selection after the change. {} means
        // nothing was announced, while {{}} means one announcement of an empty selection.
        std::vector<QList<QString>> announced;
    };
    // The second argument selects or deselects, and the third keeps the present selection. With B
    // and C selected, choosing A without keeping leaves {A}. Keeping with A already selected is
    // silent only if set and flag agree: when the flag was cleared, the same call restores it and
    // announces {A}. Choosing A again without keeping announces even though nothing changes.
    const std::vector<Row> rows{
        {"replace B and C by A", [] { sm::setAnnotationSelected("B", true, true); sm::setAnnotationSelected("C", true, true); },
         [] { sm::setAnnotationSelected("A", true, false); }, {"A"}, {"A"}, {{"A"}}},
        {"reselect the only selected A", [] { sm::setAnnotationSelected("A", true, false); },
         [] { sm::setAnnotationSelected("A", true, false); }, {"A"}, {"A"}, {{"A"}}},
        {"preserve: A already selected with flag", [] { sm::setAnnotationSelected("A", true, false); },
         [] { sm::setAnnotationSelected("A", true, true); }, {"A"}, {"A"}, {}},
        {"preserve: A in set but flag clear", [] { sm::setAnnotationSelected("A", true, false); get("A")->isSelected = false; },
         [] { sm::setAnnotationSelected("A", true, true); }, {"A"}, {"A"}, {{"A"}}},
        {"preserve adds B beside A", [] { sm::setAnnotationSelected("A", true, false); },
         [] { sm::setAnnotationSelected("B", true, true); }, {"A", "B"}, {"A", "B"}, {{"A", "B"}}},
        {"UID without annotation", [] {}, [] { sm::setAnnotationSelected("ghost", true, false); }, {"ghost"}, {},
         {{"ghost"}}},
        {"empty UID with preserve changes nothing", [] { sm::setAnnotationSelected("A", true, false); },
         [] { sm::setAnnotationSelected("", true, true); }, {"A"}, {"A"}, {}},
        {"empty UID without preserve clears", [] { sm::setAnnotationSelected("A", true, false); },
         [] { sm::setAnnotationSelected("", true, false); }, {}, {}, {{}}},
        {"empty UID without preserve on empty selection", [] {}, [] { sm::setAnnotationSelected("", true, false); }, {},
         {}, {}},
        {"deselect all when nothing selected", [] {}, [] { sm::deselectAnnotation(""); }, {}, {}, {}},
        {"deselect all of two", [] { sm::setAnnotationSelected("A", true, true); sm::setAnnotationSelected("B", true, true); },
         [] { sm::deselectAnnotation(""); }, {}, {}, {{}}},
        {"deselect A not in set but flagged", [] { get("A")->isSelected = true; }, [] { sm::deselectAnnotation("A"); }, {},
         {}, {}},
        {"deselect one of two", [] { sm::setAnnotationSelected("A", true, true); sm::setAnnotationSelected("B", true, true); },
         [] { sm::setAnnotationSelected("A", false, true); }, {"B"}, {"B"}, {{"B"}}},
        {"hide selected A", [] { sm::setAnnotationSelected("A", true, false); },
         [] { sm::setAnnotationVisibility("A", false); }, {}, {}, {{}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clearSets();
        // Rows also change flags by hand without touching the set, so flags are reset directly and
        // do not rely on clearSets.
        for (const char* uid : {"A", "B", "C", "D"})
            get(uid)->isSelected = false;
        row.setup();
        // Created after the setup, so it records only what the call under test announces.
        AnnotationEventLog log;
        row.act();
        EXPECT_EQ(sorted(sm::getAnnotationsSelected()), row.selected);
        EXPECT_EQ(sm::getAnnotationsSelectedCount(), row.selected.size());
        EXPECT_EQ(selectedFlags(), row.flags);
        std::vector<QList<QString>> announced;
        // Sorts within each announcement but keeps the order of the announcements themselves.
        for (const auto& list : log.selections)
            announced.push_back(sorted(list));
        EXPECT_EQ(announced, row.announced);
    }
}

TEST_F(AnnotationFlags, SelectedByToolNameLeavesOutOtherToolsAndMissingAnnotations)
{
    // All three UIDs enter the selection, but "ghost" has no record and so no tool name to match.
    for (const char* uid : {"A", "D", "ghost"})
        sm::setAnnotationSelected(uid, true, true);
    EXPECT_EQ(sm::getAnnotationsSelectedByToolName("Length"), QList<QString>{"A"});
    EXPECT_EQ(sm::getAnnotationsSelectedByToolName("Angle"), QList<QString>{"D"});
    // The tool name must match in case too.
    EXPECT_TRUE(sm::getAnnotationsSelectedByToolName("length").isEmpty());
    // Removing an annotation leaves its UID selected.
    sm::getAnnotationManager()->removeAnnotation("A");
    // A, D and "ghost" are still counted. Only the lookup by tool name loses A, because it needs
    // the record.
    EXPECT_EQ(sm::getAnnotationsSelectedCount(), 3);
    EXPECT_TRUE(sm::getAnnotationsSelectedByToolName("Length").isEmpty());
}

TEST_F(AnnotationFlags, LockingTable)
{
    struct Row {
        const char* name;
        std::function<void()> act;
        QList<QString> locked;
        bool flagA;
    };
    // Locking "ghost" fills the set without affecting the flags of A or B. The last row locks two
    // records, so unlocking must reach more than one.
    const std::vector<Row> rows{
        {"lock A", [] { sm::setAnnotationLocked("A", true); }, {"A"}, true},
        {"lock then unlock A", [] { sm::setAnnotationLocked("A", true); sm::setAnnotationLocked("A", false); }, {}, false},
        {"empty UID is ignored", [] { sm::setAnnotationLocked("", true); }, {}, false},
        {"UID without annotation enters the set", [] { sm::setAnnotationLocked("ghost", true); }, {"ghost"}, false},
        {"unlock all", [] { sm::setAnnotationLocked("A", true); sm::setAnnotationLocked("B", true); sm::unlockAllAnnotations(); },
         {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clearSets();
        get("A")->isLocked = false;
        AnnotationEventLog log;
        row.act();
        EXPECT_EQ(sorted(sm::getAnnotationsLocked()), row.locked);
        EXPECT_EQ(sm::getAnnotationsLockedCount(), row.locked.size());
        EXPECT_EQ(get("A")->isLocked, row.flagA);
        // B is locked only in the last row, where this shows that unlocking all clears the flag as
        // well as the set.
        EXPECT_FALSE(get("B")->isLocked);
        EXPECT_TRUE(log.entries.empty()); // locking announces nothing
    }
}

TEST_F(AnnotationFlags, QueriesReadTheSetsAndCheckAndSetWritesTheFlags)
{
    sm::setAnnotationLocked("A", true);
    get("A")->isLocked = false; // a stale flag
    // The plain query answers from the set, so the stale flag does not matter. The call after it
    // gives the same answer and also copies it to the record.
    EXPECT_TRUE(sm::isAnnotationLocked("A"));
    EXPECT_TRUE(sm::checkAndSetAnnotationLocked("A"));
    EXPECT_TRUE(get("A")->isLocked);
    EXPECT_FALSE(sm::checkAndSetAnnotationLocked("B"));

    sm::setAnnotationVisibility("B", false);
    get("B")->isVisible = true; // stale
    EXPECT_FALSE(sm::isAnnotationVisible("B"));
    // Returns the visibility itself, not whether the flag had to change.
    EXPECT_FALSE(sm::checkAndSetAnnotationVisibility("B"));
    EXPECT_FALSE(get("B")->isVisible);

    // Without an annotation: not visible, yet check-and-set answers from the set alone.
    EXPECT_FALSE(sm::isAnnotationVisible("ghost"));
    // The set holds hidden UIDs, so one that is not in it counts as visible even without a record.
    // Hiding "ghost" below turns the answer to false.
    EXPECT_TRUE(sm::checkAndSetAnnotationVisibility("ghost"));
    sm::setAnnotationVisibility("ghost", false);
    EXPECT_FALSE(sm::checkAndSetAnnotationVisibility("ghost"));
}

TEST_F(AnnotationFlags, ShowingAgainDoesNotReselect)
{
    sm::setAnnotationSelected("A", true, false);
    // Hiding also takes A out of the selection. Showing it again restores visibility alone, so the
    // user's selection is not brought back.
    sm::setAnnotationVisibility("A", false);
    EXPECT_FALSE(sm::isAnnotationVisible("A"));
    EXPECT_FALSE(get("A")->isVisible);
    sm::setAnnotationVisibility("A", true);
    EXPECT_TRUE(sm::isAnnotationVisible("A"));
    EXPECT_TRUE(get("A")->isVisible);
    EXPECT_FALSE(sm::isAnnotationSelected("A"));
    sm::setAnnotationVisibility("", false); // ignored
    EXPECT_TRUE(sm::isAnnotationVisible("A"));
}

TEST_F(AnnotationFlags, ShowAllRestoresFlagsAndSetsOutliveTheRecords)
{
    sm::setAnnotationVisibility("A", false);
    sm::setAnnotationVisibility("B", false);
    sm::showAllAnnotations();
    // Both the hidden set and the flags on the records have to be restored; the query below would
    // not notice a flag left false.
    EXPECT_TRUE(get("A")->isVisible && get("B")->isVisible);
    EXPECT_TRUE(sm::isAnnotationVisible("A"));

    // A record added later under a locked UID is reported locked at once; its flag waits.
    sm::setAnnotationLocked("late", true);
    auto late = std::make_shared<Annotation>();
    late->annotationUID = "late";
    late->toolName = "Length";
    late->frameOfReferenceUID = "F";
    sm::getAnnotationManager()->addAnnotation(late, QString());
    EXPECT_TRUE(sm::isAnnotationLocked("late"));
    // Adding a record does not apply the set to its flag. Code that reads isLocked directly sees
    // false until checkAndSetAnnotationLocked has run for that UID.
    EXPECT_FALSE(late->isLocked);
    EXPECT_TRUE(sm::checkAndSetAnnotationLocked("late"));
    EXPECT_TRUE(late->isLocked);
}
