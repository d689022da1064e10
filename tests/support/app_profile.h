#pragma once

// A whole temporary profile for tests that start the program's controller: the settings store
// (sandboxed, and the setting service read from it anew), HOME (so the test-mode data and cache
// folders lie inside it) and the library database file, plus a generated folder of studies to
// import.

#include "render/tools/stateManagement/annotation_state.h"
#include "services/settings_sandbox.h"
#include "services/standalone/standalone_dicom_database.h"
#include "support/dicom_factory.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"

#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace velmora::test {

class AppProfile {
public:
    AppProfile()
        : hadHome(qEnvironmentVariableIsSet("HOME"))
        , previousHome(qgetenv("HOME"))
    {
        QDir().mkpath(path(QStringLiteral("home")));
        qputenv("HOME", path(QStringLiteral("home")).toUtf8());
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(path(QStringLiteral("library.sqlite")));
        // The settings as a start on this profile reads them: the service keeps what it read, so
        // an earlier test's layout or tool choice would otherwise carry over into this one.
        services::SettingServiceTestAccess::reloadInstance();
    }
    ~AppProfile()
    {
        // The annotations and their measurement records live in the process, not the profile: the
        // next test's program would start with this one's measurements.
        ::render::tools::stateManagement::removeAllAnnotations();
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(QString());
        if (hadHome)
            qputenv("HOME", previousHome);
        else
            qunsetenv("HOME");
    }
    AppProfile(const AppProfile&) = delete;
    AppProfile& operator=(const AppProfile&) = delete;

    bool isValid() const { return dir.isValid() && settings.isValid(); }
    QString path(const QString& relative) const { return dir.filePath(relative); }
    QString settingsFile() const { return SettingsSandbox::storeFile(); }

    struct StudyFolder {
        QString folder;
        QString ctFile; // one file of each series, for an independent reader
        QString mrFile;
    };

    // One study: a CT series of two slices and an MR series of one image in two subfolders, and
    // one file that is not DICOM.
    StudyFolder writeStudyFolder(const QString& name) const
    {
        StudyFolder out;
        out.folder = path(name);
        DicomImageOptions ct = ctOptions();
        ct.seriesDescription = QStringLiteral("Chest CT axial");
        ct.seriesNumber = 3;
        const auto slices = writeDicomSeries(out.folder + QStringLiteral("/ct"), ct, 2);
        out.ctFile = slices.front().path;
        DicomImageOptions mr = mrOptions();
        mr.seriesDescription = QStringLiteral("Brain MR T1");
        mr.seriesNumber = 7;
        mr.studyInstanceUid = slices.front().studyInstanceUid; // one study holding both series
        out.mrFile = writeDicomImage(out.folder + QStringLiteral("/mr"), QStringLiteral("mr1.dcm"), mr).path;
        QFile notes(out.folder + QStringLiteral("/notes.txt"));
        if (notes.open(QIODevice::WriteOnly))
            notes.write("not an image\n");
        return out;
    }

private:
    QTemporaryDir dir;
    SettingsSandbox settings;
    bool hadHome = false;
    QByteArray previousHome;
};

// The application's names for the length of a test; the test program's own come back after.
class ProgramIdentity {
public:
    ProgramIdentity()
        : organisation(QCoreApplication::organizationName())
        , application(QCoreApplication::applicationName())
        , display(QGuiApplication::applicationDisplayName())
    {
    }
    ~ProgramIdentity()
    {
        QCoreApplication::setOrganizationName(organisation);
        QCoreApplication::setApplicationName(application);
        QGuiApplication::setApplicationDisplayName(display);
        QGuiApplication::setWindowIcon(QIcon());
    }

private:
    QString organisation;
    QString application;
    QString display;
};

// The series rows of the left panel's study list, as "description #number" texts in row order.
inline QStringList shownSeries(const StandaloneLeftPanel& panel)
{
    QStringList out;
    const StudySeriesListWidget* list = panel.seriesListWidget();
    if (!list || !list->model)
        return out;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < list->model->rowCount(parent); ++row) {
            const QModelIndex index = list->model->index(row, 0, parent);
            if (index.data(DisplaySetRowRole).toBool())
                out << index.data(SeriesDescriptionRole).toString() + QStringLiteral(" #")
                           + index.data(SeriesNumberRole).toString();
            walk(index);
        }
    };
    walk(QModelIndex());
    return out;
}

// The keys a settings file holds under "standalone/ui".
inline QStringList layoutKeys(const QString& settingsFile)
{
    QSettings store(settingsFile, QSettings::IniFormat);
    store.beginGroup(QStringLiteral("standalone/ui"));
    return store.allKeys();
}

// Clicks "files" (0) or "folder" (1) in the import choice dialog.
inline void chooseInImportDialog(QDialog& dialog, int index)
{
    const auto buttons = dialog.findChildren<QPushButton*>(QStringLiteral("standaloneImportChoiceDialogPrimaryButton"));
    if (buttons.size() == 2)
        buttons[index]->click();
    else
        dialog.reject();
}

// The value of one attribute as dcmdump prints it (text between the brackets), empty when absent.
inline QString dcmdumpValue(const QString& file, const QString& tag)
{
    QProcess process;
    process.start(QStringLiteral("dcmdump"), {QStringLiteral("+P"), tag, file});
    if (!process.waitForFinished(30000))
        return {};
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("\\[([^\\]]*)\\]")).match(out);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace velmora::test
