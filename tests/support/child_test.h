#pragma once

#include <QString>
#include <QStringList>

namespace velmora::test {

// The arguments that run this program's child-only tests matching `filter` in a child process.
// Such tests are named DISABLED_...: a run of the whole program neither runs them nor lists them
// as skipped, and only a parent that asks for them by name starts them.
inline QStringList childTestArguments(const QString& filter)
{
    return {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + filter};
}

} // namespace velmora::test
