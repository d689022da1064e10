#pragma once

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velmora::test {

// Acts on the next modal dialog once it is up: polls the event loop every 10 ms until a modal
// QDialog is active, then runs the action on it once.
inline void whenModal(std::function<void(QDialog&)> act)
{
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak = poll;
    *poll = [act, weak] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            act(*dialog);
            return;
        }
        if (auto self = weak.lock())
            QTimer::singleShot(10, [self] { (*self)(); });
    };
    QTimer::singleShot(0, [poll] { (*poll)(); });
}

// Types the folder into Qt's own folder dialog and presses its Choose button.
inline void pickFolder(QDialog& dialog, const QString& folder)
{
    auto* fileDialog = qobject_cast<QFileDialog*>(&dialog);
    ASSERT_NE(fileDialog, nullptr) << "Qt's own file dialog";
    auto* nameEdit = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(nameEdit, nullptr);
    nameEdit->setText(folder);
    auto* buttons = fileDialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    buttons->button(QDialogButtonBox::Open)->click();
}

} // namespace velmora::test
