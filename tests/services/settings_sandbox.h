#pragma once

#include "services/standalone_setting_service.h"

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <new>

namespace services {

// Builds fresh setting services over whatever store is current, as a new start of the
// program would; the program itself only ever has instance().
class SettingServiceTestAccess
{
public:
    static std::unique_ptr<SettingService> create() { return std::unique_ptr<SettingService>(new SettingService()); }
    // The program's own instance read again from the current store, as the next start would
    // read a hand-edited file.
    static void reloadInstance()
    {
        SettingService& service = SettingService::instance();
        service.~SettingService();
        new (&service) SettingService();
    }
};

} // namespace services

namespace velmora::test {

// Points the default settings store (QSettings() with the application's names) at a fresh
// temporary folder for the sandbox's life, then back at the test-mode location.
class SettingsSandbox
{
public:
    SettingsSandbox()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    }
    ~SettingsSandbox()
    {
        const QString standard = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, standard);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, standard);
    }
    SettingsSandbox(const SettingsSandbox&) = delete;
    SettingsSandbox& operator=(const SettingsSandbox&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString folder() const { return m_dir.path(); }
    // The file the default store reads and writes.
    static QString storeFile() { return QSettings().fileName(); }

private:
    QTemporaryDir m_dir;
};

} // namespace velmora::test
