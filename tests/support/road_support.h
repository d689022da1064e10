#pragma once

// Helpers of the user-road test: the main window the launcher shows, screenshots of the screen,
// pointer input on widgets, modal dialogs and popup menus answered once they are up, and the
// independent readers (Debian's python3 with numpy, pydicom and nibabel; unzip).

#include "app/application_launcher.h"
#include "app/standalone/standalone_browser_window.h"
#include "ui/top_panel.h"
#include "ui/display_set_row_delegate.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"
#include "support/future_wait.h"
#include "support/modal_driver.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWheelEvent>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::test::road {

inline StandaloneBrowserWindow* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<StandaloneBrowserWindow*>(widget))
            return window;
    }
    return nullptr;
}

// Runs the real launcher and, once launch() has shown the window with the top bar wired (the
// button registered), the road on it; then closes the window, which ends the launcher's loop.
// A timer, not a posted call: launch() may deliver posted events while it restores. Returns
// whether the road ran; the launcher's exit code goes to exitCode.
inline bool runRoadInLauncher(const QString& wiredButton, const std::function<void(StandaloneBrowserWindow&)>& road,
                              int* exitCode = nullptr)
{
    bool ran = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        StandaloneBrowserWindow* window = mainWindow();
        if (!window || !window->isVisible() || !window->topPanel()->registeredButton(wiredButton))
            return;
        poll.stop();
        road(*window);
        ran = true;
        if (StandaloneBrowserWindow* shown = mainWindow())
            shown->close();
        else
            QApplication::quit();
    });
    poll.start();
    app::StandaloneApplicationLauncher launcher;
    const int code = launcher.run(*qApp);
    if (exitCode)
        *exitCode = code;
    return ran;
}

// What the X server shows of a top-level window: the GL cells included.
inline QImage screenOf(QWidget& window)
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    return window.screen()->grabWindow(window.winId()).toImage();
}

// The first series row of the study list with that description; invalid when there is none.
inline QModelIndex seriesRow(const StandaloneLeftPanel& left, const QString& description)
{
    const StudySeriesListWidget* list = left.seriesListWidget();
    QModelIndex found;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < list->model->rowCount(parent); ++r) {
            const QModelIndex index = list->model->index(r, 0, parent);
            if (!found.isValid() && index.data(DisplaySetRowRole).toBool()
                && index.data(SeriesDescriptionRole).toString() == description)
                found = index;
            walk(index);
        }
    };
    walk(QModelIndex());
    return found;
}

// A pointer move delivered to the widget itself (no X pointer warp), with buttons held.
inline void moveOn(QWidget* widget, const QPoint& pos, Qt::MouseButtons buttons = Qt::NoButton,
                   Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::NoButton, buttons,
                     modifiers);
    QCoreApplication::sendEvent(widget, &move);
}

// A left drag from one point to another in a few steps, with the modifiers held throughout.
inline void drag(QWidget* widget, QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                 int steps = 4)
{
    moveOn(widget, from, Qt::NoButton, modifiers);
    QTest::mousePress(widget, Qt::LeftButton, modifiers, from);
    for (int s = 1; s <= steps; ++s)
        moveOn(widget, from + (to - from) * s / steps, Qt::LeftButton, modifiers);
    QTest::mouseRelease(widget, Qt::LeftButton, modifiers, to);
}

inline void click(QWidget* widget, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    moveOn(widget, at, Qt::NoButton, modifiers);
    QTest::mouseClick(widget, Qt::LeftButton, modifiers, at);
}

// Where a click reaches the row's delete control (its confirm area once armed): the row laid out
// and wholly inside the list's viewport, showing the control. While the series caches the row
// shows its progress chip instead, and a press there is an ordinary press. Null when not so now;
// whyNot then says what is missing.
inline std::optional<QPoint> deleteControlPoint(const StudySeriesListWidget& list, const QModelIndex& row,
                                                QString* whyNot)
{
    const QRect rect = list.treeView->visualRect(row);
    const QRect viewport = list.treeView->viewport()->rect();
    if (!rect.isValid() || !viewport.contains(rect)) {
        *whyNot = QStringLiteral("the row is not laid out inside the list (row %1,%2 %3x%4, viewport %5x%6)")
                      .arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height())
                      .arg(viewport.width()).arg(viewport.height());
        return std::nullopt;
    }
    for (int y = rect.top(); y <= rect.bottom(); y += 2)
        for (int x = rect.right(); x >= rect.left(); x -= 2)
            if (list.rowDelegate->isDeleteHit(row, rect, QPoint(x, y)))
                return QPoint(x, y);
    *whyNot = QStringLiteral("the row shows no delete control (cached %1 %)").arg(row.data(CachedProgressRole).toInt());
    return std::nullopt;
}

// Deletes a series with its row's own two-click delete button, as a user does: each click once
// the control is there to click. A list rebuilt between the two clicks drops the armed state;
// the first click is then made again.
inline void deleteSeriesByItsButton(const StandaloneLeftPanel& left, const QString& description,
                                    int timeoutMs = 300000)
{
    StudySeriesListWidget* list = left.seriesListWidget();
    QString missing;
    int clicks = 0;
    const bool clicked = waitUntil([&] {
        const QModelIndex row = seriesRow(left, description);
        if (!row.isValid()) {
            missing = QStringLiteral("no row");
            return false;
        }
        const bool armed = row.data(DeleteConfirmingRole).toBool();
        list->treeView->scrollTo(row);
        const std::optional<QPoint> hit = deleteControlPoint(*list, row, &missing);
        if (!hit)
            return false;
        click(list->treeView->viewport(), *hit);
        ++clicks;
        return armed;
    }, timeoutMs);
    ASSERT_TRUE(clicked) << "the delete " << (clicks > 0 ? "confirmation" : "button") << " of "
                         << description.toStdString() << " never came within " << timeoutMs << " ms ("
                         << clicks << " clicks made): " << missing.toStdString();
    QCoreApplication::processEvents();
}

// One notch of the mouse wheel; negative turns towards the user.
inline void wheel(QWidget* widget, QPoint at, int notches)
{
    QWheelEvent event(QPointF(at), widget->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &event);
}

using velmora::test::whenModal;

// Acts on the next popup menu once it is up.
inline void whenPopup(std::function<void(QMenu&)> act)
{
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak = poll;
    *poll = [act, weak] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            act(*menu);
            return;
        }
        if (auto self = weak.lock())
            QTimer::singleShot(10, [self] { (*self)(); });
    };
    QTimer::singleShot(0, [poll] { (*poll)(); });
}

struct ScriptOutput {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (five minutes at most).
inline ScriptOutput runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    ScriptOutput result;
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Debian's python3 (the one with numpy, pydicom and nibabel) on a script with a JSON argument
// file; its standard output parsed as JSON.
inline QJsonObject runPython(const QString& folder, const QString& name, const QByteArray& script,
                             const QJsonObject& input, QString* error = nullptr)
{
    const QString scriptPath = QDir(folder).filePath(name + QStringLiteral(".py"));
    const QString inputPath = QDir(folder).filePath(name + QStringLiteral(".json"));
    QFile code(scriptPath);
    QFile in(inputPath);
    if (!code.open(QIODevice::WriteOnly) || !in.open(QIODevice::WriteOnly))
        return {};
    code.write(script);
    code.close();
    in.write(QJsonDocument(input).toJson());
    in.close();
    const ScriptOutput result = runTool(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-B"), scriptPath, inputPath});
    if (result.exitCode != 0) {
        if (error)
            *error = QString::fromUtf8(result.err);
        return {};
    }
    return QJsonDocument::fromJson(result.out).object();
}

} // namespace velmora::test::road
