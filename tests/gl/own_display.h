#pragma once

// A test of this program run again as a child on an X server of its own (Xvfb): a window manager
// and the real pointer it drives there would otherwise reach the windows of the tests that run
// beside it on the shared display.

#include "support/child_test.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QString>

namespace velmora::test::gl {

// Runs the (disabled) test the filter names in a child on a display of its own; fails with the
// child's output when the child does not pass it.
inline void runOnADisplayOfItsOwn(const QString& filter, int timeoutMs = 300000)
{
    QProcess xvfb;
    // -displayfd: the server takes a free display itself and names it on its output.
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb.waitForStarted(10000)) << "Xvfb (a test package) did not start";
    const auto stopServer = qScopeGuard([&] {
        xvfb.terminate();
        if (!xvfb.waitForFinished(10000))
            xvfb.kill();
    });
    QByteArray display;
    while (!display.contains('\n') && xvfb.waitForReadyRead(60000))
        display += xvfb.readAllStandardOutput();
    display = display.trimmed();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb named no display";

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display));
    env.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    env.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(filter));
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished(10000);
        FAIL() << "the child did not end in " << timeoutMs / 1000 << " s:\n" << child.readAll().right(6000).toStdString();
    }
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.right(6000).toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.right(6000).toStdString();
}

} // namespace velmora::test::gl
