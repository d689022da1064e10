#include "gl_test_support.h"
#include "support/future_wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora::test::gl {

bool showAndWait(QWidget& widget)
{
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget, velmora::test::kShortestStateDeadlineMs))
        return false;
    // Let the first paint and any queued renders run.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    return true;
}

QImage grabFromScreen(QWidget& window, const std::function<bool(const QImage&)>& accept, int attempts)
{
    QImage image;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        window.raise();
        window.update();
        QTest::qWait(50 + 100 * attempt);
        image = window.screen()->grabWindow(window.winId()).toImage();
        if (accept(image))
            break;
    }
    return image;
}

void runChildPhase(const char* folderVariable, const char* phaseVariable,
                   const QList<std::function<void(const QString&)>>& runs)
{
    const QString folder = qEnvironmentVariable(folderVariable);
    ASSERT_FALSE(folder.isEmpty());
    const int phase = qEnvironmentVariableIntValue(phaseVariable);
    ASSERT_TRUE(phase >= 1 && phase <= runs.size()) << "unknown phase " << phase;
    runs.at(phase - 1)(folder);
}

void runChildTestInPhases(const QString& childTest, const char* folderVariable, const char* phaseVariable,
                          const QString& folder, const QList<int>& phases)
{
    for (int phase : phases) {
        SCOPED_TRACE(phase);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(folderVariable), folder);
        env.insert(QString::fromLatin1(phaseVariable), QString::number(phase));
        env.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
        env.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + childTest});
        ASSERT_TRUE(process.waitForFinished(300000));
        const QByteArray output = process.readAll();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << output.right(6000).toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.right(6000).toStdString();
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace velmora::test::gl
