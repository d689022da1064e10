#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include <string>

namespace {

// Runs every n-th test of the program when VELMORA_TEST_SHARD_COUNT/INDEX are set. gtest's own
// sharding variables would be inherited by the child processes some tests start with a filter
// of their own, so sharding is done here and only when no filter was given.
void selectShard()
{
    const int count = qEnvironmentVariableIntValue("VELMORA_TEST_SHARD_COUNT");
    const int index = qEnvironmentVariableIntValue("VELMORA_TEST_SHARD_INDEX");
    if (count <= 1 || index < 0 || index >= count || GTEST_FLAG_GET(filter) != "*")
        return;
    std::string filter;
    int n = 0;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t, ++n) {
            if (n % count != index)
                continue;
            if (!filter.empty())
                filter += ':';
            filter += std::string(suite.name()) + '.' + suite.GetTestInfo(t)->name();
        }
    }
    // An empty shard must still match nothing rather than everything.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
}

} // namespace

int main(int argc, char** argv)
{
    // Test mode keeps every QStandardPaths location away from the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("fenwarden-tests"));
    QApplication::setApplicationName(QStringLiteral("ardenvue-tests"));
    ::testing::InitGoogleTest(&argc, argv);
    selectShard();
    return RUN_ALL_TESTS();
}
