// Every road a user takes, through the real program: this test program starts itself as a child
// once per start of the viewer, each child running the real launcher in one temporary profile
// (settings, data, cache, home, runtime and temporary folders all inside it; the analytics address
// pointed at a local recording server). The child drives the real widgets with pointer and key
// events and checks what it sees against its own geometry and independent readers (numpy,
// pydicom, nibabel, unzip). The parent checks each child's exit code, that no sanitizer report
// appeared, that the generated input folder is unchanged, and, where strace runs, that no file
// was written outside the profile.
//
// Start 1: empty library, import, stack grid, measurements, note, MPR and 3D, segmentation,
// exports, tag dialog, every language, a keyboard and a pointer shortcut. Start 2: everything
// comes back and the shortcuts work; the MR series is deleted, then all local data is cleared.
// Start 3: the empty library.

#include "support/road_support.h"

#include "app/application_launcher.h"
#include "data/dicom/image_id.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/core/volume_viewport_3d.h"
#include "render/core/events/render_events.h"
#include "render/tools/crosshairs_tool.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "data/dicom/cache/disk_cache.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/tool_service.h"
#include "ui/settings_page.h"
#include "ui/settings_page_controls.h"
#include "services/measurement_service.h"
#include "services/segmentation_service.h"
#include "services/standalone_setting_service.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "ui/center_playback_panel.h"
#include "ui/center_tool_panel.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/display_set_row_delegate.h"
#include "ui/empty_state_widget.h"
#include "ui/library_task_progress_widget.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/segmentation_list_delegate.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_dicom_tag_dialog.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"
#include "ui/standalone_segmentation_panel_view.h"
#include "ui/top_nav_button_group_view.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"
#include "ui/volume_viewport_widget.h"

#include "../gl/gl_projection.h"
#include "../gl/gl_test_support.h"
#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/live_shortcuts.h"
#include "support/settings_page_lookup.h"
#include "support/pydicom_suv.h"
#include "support/recording_http_server.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QListView>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>

#include <cmath>
#include <csignal>
#include <numbers>

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

// From the sanitizer runtime when the build has one: the stack with file and line.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace {

namespace road = velmora::test::road;
namespace seg = render::tools::stateManagement::segmentation;
using velmora::test::DicomFile;
using velmora::test::DicomImageOptions;
using velmora::test::gl::Vec3;
using velmora::test::waitUntil;
using velmora::test::pickFolder;

// The parent's two messages to a child, put into its environment by runChild: the profile folder
// and the number of the start, 1 to 3. DISABLED_Start fails at once without them, so running it by
// hand needs both set.
constexpr char kProfileVariable[] = "VELMORA_E2E_PROFILE";
constexpr char kPhaseVariable[] = "VELMORA_E2E_PHASE";

// The generated input: a 64 x 64 x 20 CT whose modality value is 3 i + 2 j + 10 k at column i,
// row j of slice k; an MR, a PET with SUV attributes, a multi-frame file and one series in every
// transfer syntax, in one study; a text file and a malformed file.
constexpr int kCtSize = 64;
// The slice count comes back in several checks: the list row's image count, the members of the
// exported ZIP and the third dimension of the exported NIfTI.
constexpr int kCtSlices = 20;
// The series descriptions double as lookup keys: seriesRow and librarySeries find a series by this
// text alone, so the five must stay different from each other.
const QString kCt = QStringLiteral("Road CT");
const QString kMr = QStringLiteral("Road MR");
const QString kPet = QStringLiteral("Road PET");
const QString kMultiFrame = QStringLiteral("Road multi-frame");
const QString kSyntaxes = QStringLiteral("Road syntaxes");
// Copied under its own name from the test data. stepImport looks for this name in the import
// report.
const QString kMalformed = QStringLiteral("crash-filemetainformation-420-sequence-bde7e3ad.dcm");

// The one formula behind the CT checks: writeInput stores it and expectCtOnScreen computes it
// again. Voxel (10, 12) of slice 0 is 30 + 24 + 0 = 54. The largest value, at (63, 63) of slice
// 19, is 189 + 126 + 190 = 505.
double ctValue(int i, int j, int k)
{
    return 3.0 * i + 2.0 * j + 10.0 * k;
}

// Written before the first start and only read from then on: the parent compares its fingerprints
// before and after the three starts, so a step must not put a file here.
QString inputFolder(const QString& profile)
{
    return QDir(profile).filePath(QStringLiteral("input"));
}
// Takes the exports, the files made up by the steps and the folder handed to the python checks. It
// is apart from the input folder because that one has to stay unchanged.
QString workFolder(const QString& profile)
{
    return QDir(profile).filePath(QStringLiteral("work"));
}

// The five series take the CT's study UID and patient name, so they form one study. Whatever a
// step expects of geometry or values (ctValue, ctGeometry, the PET geometry in stepMeasurements)
// has to follow from what is written here, so a change in one place needs the other.
void writeInput(const QString& folder)
{
    // Position, spacing and rescale are left as ctOptions gives them. ctGeometry repeats the
    // position and spacing by hand and has to agree with them.
    DicomImageOptions ct = velmora::test::ctOptions();
    ct.rows = ct.columns = kCtSize;
    ct.seriesDescription = kCt;
    ct.seriesNumber = 1;
    ct.studyInstanceUid = velmora::test::generateUid();
    ct.patientName = QStringLiteral("Road^Patient");
    const auto ctFiles = velmora::test::writeDicomSeries(
        folder + QStringLiteral("/ct"), ct, kCtSlices, 0.0, QStringLiteral("ct"), [](int k, DicomImageOptions& o) {
            // Row after row, so voxel (i, j) sits at j * 64 + i. The stored number is the modality
            // value plus 1024, which the rescale of the CT options has to take off again: 54 is
            // stored as 1078.
            o.pixelValues.resize(size_t(kCtSize * kCtSize));
            for (int j = 0; j < kCtSize; ++j)
                for (int i = 0; i < kCtSize; ++i)
                    o.pixelValues[size_t(j * kCtSize + i)] = int32_t(ctValue(i, j, k) + 1024.0);
        });
    DicomImageOptions mr = velmora::test::mrOptions();
    mr.rows = mr.columns = 32;
    mr.seriesDescription = kMr;
    mr.seriesNumber = 2;
    // A shared study UID with a series of its own: the MR can be deleted in the second start while
    // the CT of the same study stays.
    mr.studyInstanceUid = ct.studyInstanceUid;
    mr.patientName = ct.patientName;
    velmora::test::writeDicomSeries(folder + QStringLiteral("/mr"), mr, 3, 0.0, QStringLiteral("mr"));
    DicomImageOptions pet = velmora::test::petOptions();
    pet.rows = pet.columns = 32;
    pet.seriesDescription = kPet;
    pet.seriesNumber = 3;
    pet.studyInstanceUid = ct.studyInstanceUid;
    pet.patientName = ct.patientName;
    pet.seriesTime = QStringLiteral("100000");
    velmora::test::writeDicomSeries(folder + QStringLiteral("/pet"), pet, 4, 0.0, QStringLiteral("pet"));
    // One file with four frames. The list must count the frames, not the file: stepImport expects
    // 4 for this row.
    DicomImageOptions frames = velmora::test::multiFrameOptions(4);
    frames.seriesDescription = kMultiFrame;
    frames.seriesNumber = 4;
    frames.studyInstanceUid = ct.studyInstanceUid;
    frames.patientName = ct.patientName;
    velmora::test::writeDicomImage(folder + QStringLiteral("/multiframe"), QStringLiteral("frames.dcm"), frames);
    DicomImageOptions syntaxes = velmora::test::eightBitOptions();
    syntaxes.seriesDescription = kSyntaxes;
    syntaxes.seriesNumber = 5;
    syntaxes.studyInstanceUid = ct.studyInstanceUid;
    syntaxes.patientName = ct.patientName;
    // Set once, outside the loop, because each file is written by a call of its own. With a UID
    // per file the list would show as many series as there are transfer syntaxes.
    syntaxes.seriesInstanceUid = velmora::test::generateUid();
    // One instance per transfer syntax, each its own SOP instance.
    const QStringList uids = QStringList{QString::fromLatin1(velmora::test::ts::ImplicitVrLittleEndian),
                                         QString::fromLatin1(velmora::test::ts::ExplicitVrLittleEndian),
                                         QString::fromLatin1(velmora::test::ts::ExplicitVrBigEndian)}
                             + velmora::test::compressedTransferSyntaxes();
    // Three uncompressed syntaxes and then the compressed ones. stepImport expects
    // compressedTransferSyntaxes().size() + 3 images in the row, so another uncompressed entry in
    // the list above changes that 3 too.
    for (int n = 0; n < uids.size(); ++n) {
        syntaxes.sopInstanceUid = velmora::test::generateUid();
        syntaxes.instanceNumber = n + 1;
        // A different pattern for each instance, so no two of these files are made from the same
        // settings.
        syntaxes.patternSeed = n;
        velmora::test::writeDicomImageAs(folder + QStringLiteral("/syntaxes"), QStringLiteral("ts%1.dcm").arg(n + 1),
                                         syntaxes, uids.at(n));
    }
    // The import has to name this file in its report instead of passing over it silently.
    QFile text(folder + QStringLiteral("/notes.txt"));
    if (text.open(QIODevice::WriteOnly))
        text.write("not an image\n");
    text.close();
    // QFile::copy creates no folders, so the target folder has to exist first. If the copy fails,
    // stepImport notices, since its report must name the file.
    QDir().mkpath(folder + QStringLiteral("/broken"));
    QFile::copy(velmora::test::testDataDir() + QStringLiteral("/malformed/") + kMalformed,
                folder + QStringLiteral("/broken/") + kMalformed);
}

// Every file under the folder with its SHA-1, to see that nothing read was changed.
QMap<QString, QByteArray> fingerprints(const QString& folder)
{
    // Keyed by path and sorted, so two calls compare equal whatever order the file system lists
    // the files in. A file that cannot be opened is left out, which makes the comparison fail just
    // as a missing file does.
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            out.insert(path, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1));
    }
    return out;
}

// Gives an empty object when the file is missing, unreadable or holds no JSON object, so callers
// need to test only for emptiness.
QJsonObject readJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Replaces an existing file. firstStart hands its results to secondStart through this, because the
// two run in different processes and share nothing but the profile.
void writeJson(const QString& path, const QJsonObject& object)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(object).toJson());
}

// ---- the child: one start of the program ---------------------------------------------------------

// Dialog answers of one start: messages recorded, save and open dialogs answered with a path,
// questions confirmed.
struct Answers {
    // Each entry reads "title | message". The list grows over the whole start, so a step that
    // waits for a message clears it first, or it would take an older one for its own.
    QStringList messages;
    // Read at the moment the program asks for a path, so it must be set before the button is
    // pressed. The answer stays the same until a step changes it.
    QString savePath;
    QString openPath;

    // The callbacks hold this object's address. It therefore has to stay in one place for as long
    // as the seam is installed, which it does as a member of the Start that lives in runStart.
    Answers()
    {
        app::standalone::controllers::StandaloneDialogSeam seam;
        seam.showMessage = [this](auto, const QString& title, const QString& message) {
            messages.append(title + QStringLiteral(" | ") + message);
        };
        seam.chooseSaveFilePath = [this](const QString&, const QString&) { return savePath; };
        seam.chooseOpenFilePath = [this](const QString&) { return openPath; };
        // Yes to every question, which is what lets the clearing of all local data go ahead. A
        // step that needs a refusal would have to install another answer.
        seam.confirm = [](const QString&, const QString&) { return true; };
        app::standalone::controllers::setStandaloneDialogSeam(std::move(seam));
    }
    // Puts an empty seam back, so that no callback is left pointing at an object that is gone.
    ~Answers() { app::standalone::controllers::setStandaloneDialogSeam({}); }
};

// What the steps of one start share: the profile, the recording server, the dialog answers and
// short ways to the window's parts. The parts are looked up afresh on each call, as the window
// exists only while the launcher runs.
struct Start {
    QString profile;
    // Answers any request with success and keeps it. stepEmptyLibrary reads the start event from
    // here, and runStart counts the requests at the end.
    velmora::test::RecordingHttpServer server{
        [](const velmora::test::RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{\"status\":1}"); }};
    Answers answers;
    int step = 0;

    // Null before the launcher has made its window and after it has gone. The accessors below
    // dereference it unchecked, so each start waits for the window first.
    StandaloneBrowserWindow* window() const { return road::mainWindow(); }
    StandaloneLeftPanel& left() const { return *window()->leftPanel(); }
    TopPanel& bar() const { return *window()->topPanel(); }
    CenterViewPanel& center() const { return *window()->centerViewPanel(); }
    StandaloneRightPanel& right() const { return *window()->rightPanel(); }
    // Rows and columns count from 1, so cell(2, 2) is the last cell of a 2 x 2 grid. Null for a
    // position the grid does not have, which steps use to test the size of the grid.
    StackViewportWidget* cell(int row, int column) const
    {
        return center().defaultPage()->findViewportWidgetByRowCol(row, column);
    }
    // Calls the button's own handler without a pointer event. An unknown id is a fatal failure,
    // but ASSERT leaves only this function: the step goes on until something asks HasFatalFailure.
    void press(const QString& buttonId) const
    {
        TopNavToolButton* button = bar().registeredButton(buttonId);
        ASSERT_NE(button, nullptr) << buttonId.toStdString();
        button->onButtonClicked();
    }
    // The number of this start, from the same variable DISABLED_Start chooses the road by. It
    // keeps the pictures of the three starts apart.
    int start = qEnvironmentVariableIntValue(kPhaseVariable);
    // "road_<start>_<step>_<what>.png" in the screenshot folder.
    QString shotName(const QString& name)
    {
        // Counts up on each call, so it is to be called once per picture. The second picture of
        // the first start, for example, becomes road_1_02_imported.
        return QStringLiteral("road_%1_%2_%3").arg(start).arg(++step, 2, 10, QLatin1Char('0')).arg(name);
    }
    void shot(const QString& name) { velmora::test::gl::saveScreenshot(road::screenOf(*window()), shotName(name)); }
    QString work() const { return workFolder(profile); }
};

// The series' display set as the library has it.
services::models::DisplaySet librarySeries(const QString& description)
{
    // Read from the database at each call, so it shows what is stored now and not what the list
    // shows. Without a match the result is a default set with an empty UID, which the second start
    // takes as the sign that the MR is gone.
    for (const auto& group : services::standalone::StandaloneDicomDatabase::instance().loadStudyDisplaySetGroups())
        for (const auto& set : group.displaySets)
            if (set.seriesDescription == description)
                return set;
    return {};
}

// The cell's current image changes before the picture does. Only when the viewport reports the
// same image id as rendered can the pixels be compared, so steps wait for this after each change
// of slice or series.
bool rendered(StackViewportWidget* cell, const QString& seriesId)
{
    return cell && cell->renderViewport() && cell->seriesId() == seriesId && !cell->currentImageId().isEmpty()
           && cell->renderViewport()->getRenderedImageId() == cell->currentImageId();
}

// Clicks a series row of the study list, in its left part (the right holds the delete button).
void clickRow(Start& s, const QString& description)
{
    // The row is scrolled into view before its rectangle is asked for, since a row outside the
    // visible part has no place a click could reach. A third of the width in, a 300 pixel row is
    // clicked at x = 100.
    StudySeriesListWidget* list = s.left().seriesListWidget();
    const QModelIndex row = road::seriesRow(s.left(), description);
    ASSERT_TRUE(row.isValid()) << description.toStdString();
    list->treeView->scrollTo(row);
    const QRect rect = list->treeView->visualRect(row);
    road::click(list->treeView->viewport(), QPoint(rect.left() + rect.width() / 3, rect.center().y()));
}

// Selects the cell with a plain click on its image, with window/level as the primary tool (a
// click with a drawing tool would draw).
void selectCell(Start& s, StackViewportWidget* cell)
{
    // Leaves window/level as the active tool. A step that draws therefore picks its tool after
    // this call, not before.
    s.press(QStringLiteral("window-level"));
    StackViewport* viewport = cell->renderViewport();
    road::click(viewport, QPoint(8, viewport->height() - 8));
}

// The modality value the test wrote at (i, j) of the CT slice shown.
struct Probe {
    // Zero-based column, then row, in the order ctValue and voxelWorld take them.
    int i;
    int j;
};

// Spreads the window over 256 steps and cuts off what lies outside. With a window of -160 to 240,
// the value 54 gives 214 * 256 / 400 = 136.96, so grey 136. The upper end itself gives 256 and is
// held at 255. The window must have a width, or this divides by zero.
int greyFor(double value, const render::core::VoiRange& range)
{
    return std::clamp(int(std::floor((value - range.lower) * 256.0 / (range.upper - range.lower))), 0, 255);
}

// Written out by hand, so that the checks do not depend on the program's reading of the file.
// PixelSpacing names the row distance first: a step in i is 0.6 mm along x, a step in j 0.8 mm
// along y, a slice 2.5 mm along z. Voxel (10, 12) of slice 1 lies at (-14, -20.4, 12.5).
DicomFile ctGeometry(int slice)
{
    DicomFile file;
    file.imageOrientationPatient = std::array<double, 6>{1, 0, 0, 0, 1, 0};
    file.pixelSpacing = std::array<double, 2>{0.8, 0.6};
    file.framePositions = {{-20.0, -30.0, 10.0 + 2.5 * slice}};
    return file;
}

// Compares the greys on screen at a few voxels with the window applied to the test's values.
void expectCtOnScreen(StackViewport& viewport, int slice, bool inverted, const char* what)
{
    // The window is taken from the viewport as it is now, so this shows that the pixels fit the
    // window, whatever that is. That the window itself changed is for the caller to check.
    const auto range = viewport.getProperties().voiRange;
    ASSERT_TRUE(range.has_value()) << what;
    const QImage frame = viewport.captureCurrentFrame();
    ASSERT_FALSE(frame.isNull()) << what;
    int checked = 0;
    // Projected through the current camera, so the same four voxels can be followed after a pan, a
    // zoom or a turn.
    for (const Probe& p : {Probe{10, 12}, Probe{30, 40}, Probe{45, 20}, Probe{20, 50}}) {
        const QPointF at = velmora::test::gl::projectWithCamera(*viewport.getCamera(), viewport.size(),
                                                                velmora::test::gl::voxelWorld(ctGeometry(slice), p.i, p.j));
        // A pan or zoom can push a voxel out of view. Such a probe is skipped, as is one within
        // two pixels of the border, and the count below keeps the check from passing with too few
        // left.
        if (!frame.rect().adjusted(2, 2, -2, -2).contains(at.toPoint()))
            continue;
        // An inverted picture mirrors the scale: a voxel that is 136 normally must show as 119.
        int expected = greyFor(ctValue(p.i, p.j, slice), *range);
        if (inverted)
            expected = 255 - expected;
        // Two grey levels of slack, because the projected point is rounded to a whole pixel and
        // may lie a little beside the voxel's centre.
        EXPECT_NEAR(qGray(frame.pixel(at.toPoint())), expected, 2) << what << " at " << p.i << "," << p.j;
        ++checked;
    }
    // Without this, a view that shows none of the four voxels would pass with nothing compared.
    EXPECT_GE(checked, 2) << what << ": probes on screen";
}

// A copy, so a camera kept from before a drag does not follow the later changes. Callers
// dereference it without a test, so the cell must have its viewport and a camera by then.
std::optional<render::core::Camera> cameraOf(StackViewportWidget* cell)
{
    return cell->renderViewport()->getCamera();
}

// Places the centre of each pixel in patient space and keeps those with (x/a)² + (y/b)² <= 1,
// where a and b are half axes in millimetres along the rows and the columns. With "suvSeries" the
// values are scaled by suv_bw_factor, which the script does not define: kPydicomSuvFactor has to
// stand in front of it. A circle is the case a = b.
const char* kEllipseScript = R"PY(
import json, sys
import numpy as np, pydicom
d = json.load(open(sys.argv[1]))
ds = pydicom.dcmread(d["file"])
v = ds.pixel_array.astype(np.float64) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
if d.get("suvSeries"):
    v = v * suv_bw_factor(d["suvSeries"])
ipp = np.array([float(x) for x in ds.ImagePositionPatient]); iop = [float(x) for x in ds.ImageOrientationPatient]
rs, cs = float(ds.PixelSpacing[0]), float(ds.PixelSpacing[1])
jj, ii = np.mgrid[0:v.shape[0], 0:v.shape[1]]
p = ipp[None, None, :] + ii[..., None] * cs * np.array(iop[0:3]) + jj[..., None] * rs * np.array(iop[3:6])
rel = p - np.array(d["centre"])
x = rel @ np.array(iop[0:3]); y = rel @ np.array(iop[3:6])
m = (x / d["a"]) ** 2 + (y / d["b"]) ** 2 <= 1.0
sel = v[m]
print(json.dumps({"count": int(sel.size), "mean": float(sel.mean()), "std": float(sel.std())}))
)PY";

// ---- start 1 ------------------------------------------------------------------------------------

void stepEmptyLibrary(Start& s)
{
    // The start has only just begun, so the window may not exist yet. Later steps of this road
    // dereference s.window() freely because this wait has passed.
    ASSERT_TRUE(waitUntil([&] { return s.window() && s.window()->isVisible(); }, 60000));
    s.window()->raise();
    s.window()->activateWindow();
    // The window shows before the library is read; the picture follows the read.
    EXPECT_TRUE(waitUntil([&] { return s.left().emptyStateWidget()->isVisible(); }, 60000)) << "the empty-library picture";
    EXPECT_TRUE(velmora::test::shownSeries(s.left()).isEmpty());
    // The request arrives on its own time, so it is waited for. The server must have been
    // listening, and its address stored, before the launcher began; runStart sees to both.
    ASSERT_TRUE(waitUntil([&] { return !s.server.requests().isEmpty(); }, 60000)) << "the start event";
    EXPECT_TRUE(s.server.requests().first().body.contains("standalone_app_started"));
    s.shot(QStringLiteral("empty_library"));
}


void stepImport(Start& s)
{
    LibraryTaskProgressWidget* progress = s.left().libraryTaskProgressWidget();
    // Counts the ticks on which the progress line was visible. A single look after the import
    // would come too late, since the line is hidden again by then.
    int progressSeen = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { progressSeen += progress->isVisible() ? 1 : 0; });
    probe.start(5);
    const QString folder = inputFolder(s.profile);
    road::whenModal([folder](QDialog& choice) {
        velmora::test::chooseInImportDialog(choice, 1);
        road::whenModal([folder](QDialog& files) { pickFolder(files, folder); });
    });
    // The two answers are set up before this press, because the dialogs open and are answered
    // inside it. The second is set up from within the first, as the folder dialog appears only
    // once the choice is made.
    s.press(QStringLiteral("standalone-import"));
    // Both conditions are needed: the report says what was refused, and the hidden line says that
    // the task is over.
    ASSERT_TRUE(waitUntil([&] { return !s.answers.messages.isEmpty() && !progress->isVisible(); }, 300000))
        << "the import report";
    // The counter belongs to the import alone, so the timer stops before the waits that follow.
    probe.stop();
    EXPECT_GT(progressSeen, 0) << "progress showed while importing";
    const QString report = s.answers.messages.first();
    EXPECT_TRUE(report.contains(folder + QStringLiteral("/notes.txt"))) << report.toStdString();
    EXPECT_TRUE(report.contains(kMalformed)) << report.toStdString();
    // The report has been read. Left in the list, it would satisfy the next step that waits for a
    // message.
    s.answers.messages.clear();

    // Every series listed, with its thumbnail, and caching through to 100 %.
    const QStringList all{kCt, kMr, kPet, kMultiFrame, kSyntaxes};
    // A row is ready with a thumbnail and 100 % cached. The result is kept instead of asserted
    // here, so that after a timeout the loop below can say which series was short of what.
    const bool settled = waitUntil([&] {
        for (const QString& description : all) {
            const QModelIndex row = road::seriesRow(s.left(), description);
            if (!row.isValid() || row.data(ThumbnailRole).value<QImage>().isNull()
                || row.data(CachedProgressRole).toInt() < 100)
                return false;
        }
        return true;
    }, 300000);
    for (const QString& description : all) {
        const QModelIndex row = road::seriesRow(s.left(), description);
        EXPECT_TRUE(row.isValid()) << description.toStdString();
        if (row.isValid() && !settled)
            ADD_FAILURE() << description.toStdString() << ": thumbnail "
                          << !row.data(ThumbnailRole).value<QImage>().isNull() << ", cached "
                          << row.data(CachedProgressRole).toInt();
    }
    // The counts are what the rows show to the user: images for the CT, frames for the multi-frame
    // file, and one per transfer syntax.
    EXPECT_EQ(road::seriesRow(s.left(), kCt).data(ImageCountRole).toInt(), kCtSlices);
    EXPECT_EQ(road::seriesRow(s.left(), kMultiFrame).data(ImageCountRole).toInt(), 4);
    EXPECT_EQ(road::seriesRow(s.left(), kSyntaxes).data(ImageCountRole).toInt(),
              velmora::test::compressedTransferSyntaxes().size() + 3);
    EXPECT_FALSE(s.left().emptyStateWidget()->isVisible());
    s.shot(QStringLiteral("imported"));
}

void stepStackGrid(Start& s)
{
    s.bar().showGridLayoutPopup();
    ASSERT_NE(s.bar().layoutPopup(), nullptr);
    // Tells the popup which layout was chosen without a click on its picture. The new cells appear
    // later, so the last one, (2, 2), is waited for.
    s.bar().layoutPopup()->onLayoutSelected(2, 2);
    ASSERT_TRUE(waitUntil([&] { return s.cell(2, 2) != nullptr; }, 30000)) << "a 2 x 2 grid";
    StackViewportWidget* cell = s.cell(1, 1);
    ASSERT_TRUE(waitUntil([&] { return cell->renderViewport() && cell->renderViewport()->isVisible(); }, 30000));
    // The order matters: a series clicked in the list goes into the selected cell, so the cell is
    // selected first.
    selectCell(s, cell);
    clickRow(s, kCt);
    const QString ctUid = librarySeries(kCt).seriesInstanceUid;
    // The index is part of the condition because the checks below name slice 0. Each slice differs
    // from the next by 10 in value, so a wrong slice shows up in the greys.
    ASSERT_TRUE(waitUntil([&] { return rendered(cell, ctUid) && cell->currentImageIndex() == 0; }, 60000));
    StackViewport& viewport = *cell->renderViewport();
    expectCtOnScreen(viewport, 0, false, "first slice");
    s.shot(QStringLiteral("ct_in_grid"));
    // The camera before any change, kept for the comparison after "reset-view" near the end of the
    // step.
    const render::core::Camera initial = *cameraOf(cell);
    const QSize initialSize = viewport.size();

    // The wheel steps one slice.
    road::wheel(&viewport, viewport.rect().center(), -1);
    // The index tells that the step was taken, rendered() that its picture is there. Capturing
    // earlier could still give slice 0.
    ASSERT_TRUE(waitUntil([&] { return rendered(cell, ctUid) && cell->currentImageIndex() == 1; }, 30000))
        << "index " << cell->currentImageIndex();
    expectCtOnScreen(viewport, 1, false, "after the wheel");

    // Window/level with Ctrl and a drag (the pointer shortcut).
    const auto before = *viewport.getProperties().voiRange;
    // Fixed once for the drags below: they all start at the middle of the viewport and differ in
    // the modifier that chooses the tool.
    const QPoint c = viewport.rect().center();
    road::drag(&viewport, c, c + QPoint(40, 25), Qt::ControlModifier);
    const auto after = *viewport.getProperties().voiRange;
    // Only that the width changed is required, not by how much. The greys are then compared
    // against whatever window came out.
    EXPECT_NE(after.upper - after.lower, before.upper - before.lower) << "the width changed";
    expectCtOnScreen(viewport, 1, false, "after window/level");

    // Pan with Alt: a voxel moves with the pointer.
    const Vec3 landmark = velmora::test::gl::voxelWorld(ctGeometry(1), 30, 40);
    // Voxel (30, 40) of slice 1 is projected before and after the pan. A drag by (30, 20) has to
    // move it by the same number of pixels, within 1.5.
    const QPointF beforePan = velmora::test::gl::projectWithCamera(*viewport.getCamera(), viewport.size(), landmark);
    road::drag(&viewport, c, c + QPoint(30, 20), Qt::AltModifier);
    const QPointF afterPan = velmora::test::gl::projectWithCamera(*viewport.getCamera(), viewport.size(), landmark);
    EXPECT_NEAR(afterPan.x() - beforePan.x(), 30.0, 1.5);
    EXPECT_NEAR(afterPan.y() - beforePan.y(), 20.0, 1.5);
    expectCtOnScreen(viewport, 1, false, "after pan");

    // Zoom with Shift.
    const double scale = viewport.getCamera()->parallelScale;
    road::drag(&viewport, c, c + QPoint(0, -60), Qt::ShiftModifier);
    // More than 5 % in either direction: the check asks for a zoom, not for whether dragging up
    // enlarges or shrinks.
    EXPECT_GT(std::abs(viewport.getCamera()->parallelScale - scale), 0.05 * scale) << "zoomed";
    expectCtOnScreen(viewport, 1, false, "after zoom");
    s.shot(QStringLiteral("ct_panned_zoomed"));

    // Invert, rotate, reset from the top bar.
    s.press(QStringLiteral("invert"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(cell->invertedPresentation());
    expectCtOnScreen(viewport, 1, true, "inverted");
    // A second press turns the inversion off again. The rotated picture below is compared as a
    // normal one, so it would fail if this press were dropped.
    s.press(QStringLiteral("invert"));
    const Vec3 up = viewport.getCamera()->viewUp;
    s.press(QStringLiteral("rotate-clockwise"));
    // Two unit vectors at a right angle have a product of 0, while no turn gives 1 and a half turn
    // gives -1. The sign of the turn is left open here.
    EXPECT_NEAR(velmora::test::gl::dot(viewport.getCamera()->viewUp, up), 0.0, 1e-9) << "a quarter turn";
    expectCtOnScreen(viewport, 1, false, "rotated");
    s.shot(QStringLiteral("ct_rotated"));
    s.press(QStringLiteral("reset-view"));
    // Pan, zoom and turn are undone together: the view direction's up vector, the focal point and
    // the scale must all be back at the values kept at the start.
    const render::core::Camera reset = *viewport.getCamera();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(reset.viewUp[size_t(k)], initial.viewUp[size_t(k)], 1e-6);
        EXPECT_NEAR(reset.focalPoint[size_t(k)], initial.focalPoint[size_t(k)], 1e-6);
    }
    // A viewport of another size could come out with another scale, so a changed size is ruled out
    // before the scales are compared.
    EXPECT_EQ(viewport.size(), initialSize);
    EXPECT_NEAR(reset.parallelScale, initial.parallelScale, 1e-6);
    // The slice is asked for instead of assumed, since this step does not settle which slice a
    // reset leaves on show.
    expectCtOnScreen(viewport, cell->currentImageIndex(), false, "reset");

    // Cine: the playback bar's play button runs through the slices.
    TopNavToolButton* cine = s.bar().registeredButton(QStringLiteral("cine"));
    ASSERT_NE(cine, nullptr);
    // The button is pressed only when the bar is hidden, as a press with the bar already open
    // might close it.
    if (!s.center().playbackBar()->isVisible())
        cine->onButtonClicked();
    ASSERT_TRUE(waitUntil([&] { return s.center().playbackBar()->isVisible(); }, 10000));
    const int startIndex = cell->currentImageIndex();
    QTest::mouseClick(s.center().playbackBar()->playButtonWidget(), Qt::LeftButton);
    // Keeps each index that differs from the last one seen. Four entries mean three changes of
    // slice. The loop looks now and then, so slices may be skipped, for example 0, 1, 3, 4, and
    // the check still holds.
    QList<int> seen{startIndex};
    EXPECT_TRUE(waitUntil([&] {
        if (seen.last() != cell->currentImageIndex())
            seen.append(cell->currentImageIndex());
        return seen.size() >= 4;
    }, 60000)) << "cine played";
    s.shot(QStringLiteral("cine"));
    // The same button stops the run. The slice it stops at depends on timing, so the way back is
    // worked out from the index afterwards.
    QTest::mouseClick(s.center().playbackBar()->playButtonWidget(), Qt::LeftButton);
    EXPECT_FALSE(s.center().playbackBar()->isPlaying());
    // Back to the first slice with the wheel, towards the start.
    const int stopped = cell->currentImageIndex();
    // Positive notches go towards the first slice: stopped at index 3, three notches lead to 0.
    // stepMeasurements then works on that slice.
    road::wheel(&viewport, c, stopped);
    ASSERT_TRUE(waitUntil([&] { return rendered(cell, ctUid) && cell->currentImageIndex() == 0; }, 30000))
        << "index " << cell->currentImageIndex() << " after " << stopped << " notches back";
}

// Picks a tool in the side tool panel.
void pickTool(Start& s, const QString& id)
{
    // The button switches the panel, so it is pressed only when the panel is closed. Pressed
    // blindly, it would shut the panel for every second tool.
    if (!s.center().isToolPanelOpen())
        s.press(QStringLiteral("tool-panel"));
    // While the panel slides in, its buttons are still moving and a click could land beside the
    // one meant.
    ASSERT_TRUE(waitUntil([&] { return s.center().isToolPanelOpen() && !s.center().isToolPanelAnimating(); }, 10000));
    QWidget* button = s.center().toolPanelWidget()->buttonForTool(id);
    ASSERT_NE(button, nullptr) << id.toStdString();
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

// A snapshot taken before a measurement is drawn. recordNotIn compares with it afterwards, so the
// new record is found without relying on where the service puts it.
QSet<QString> recordIds()
{
    QSet<QString> ids;
    for (const auto& record : services::MeasurementService::instance().data().records)
        ids.insert(record.id);
    return ids;
}

// The one record not among the ids known before.
standalone::services::models::MeasurementRecord recordNotIn(const QSet<QString>& known)
{
    // Expects one new record at most: with more, the first is returned. With none, a default
    // record comes back, so callers wait for the count to rise before they ask.
    for (const auto& record : services::MeasurementService::instance().data().records)
        if (!known.contains(record.id))
            return record;
    return {};
}

// Goes through the camera as it is at the call, so it has to be called after any pan or zoom.
// Rounding to a whole pixel moves the point by up to half a pixel each way, which the tolerances
// of the measurements allow for.
QPoint screenPointOf(StackViewport& viewport, const Vec3& world)
{
    return velmora::test::gl::projectWithCamera(*viewport.getCamera(), viewport.size(), world).toPoint();
}

double distance(const Vec3& a, const Vec3& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Draws each measurement with the pointer between voxels of known position and compares the stored
// result with the geometry or with python. The records and the note go into `expected`, which the
// second start compares with what it loads. It needs the CT in cell (1, 1), as stepStackGrid
// leaves it.
void stepMeasurements(Start& s, QJsonObject& expected)
{
    StackViewportWidget* cell = s.cell(1, 1);
    StackViewport& viewport = *cell->renderViewport();
    const QString ctUid = librarySeries(kCt).seriesInstanceUid;
    ASSERT_TRUE(rendered(cell, ctUid));
    const DicomFile slice = ctGeometry(cell->currentImageIndex());
    // The parallel scale is half the height of the view in millimetres, so this is the size of one
    // screen pixel. A scale of 32 in a view 320 pixels high gives 0.2 mm, and the lengths below
    // may then be off by 0.4 mm.
    const double pixelMm = 2.0 * viewport.getCamera()->parallelScale / viewport.height();
    const auto world = [&](double i, double j) { return velmora::test::gl::voxelWorld(slice, i, j); };
    const auto recordCount = [] { return services::MeasurementService::instance().data().records.size(); };
    // A completed measurement is stored, then listed.
    const auto awaitRecord = [&](qsizetype count) { return waitUntil([&] { return recordCount() == count; }, 30000); };

    // Length between two voxels.
    pickTool(s, QStringLiteral("length"));
    // Count and ids are taken before the drag. Taken after it, they might already include the new
    // record and the wait would run out.
    qsizetype count = recordCount();
    QSet<QString> known = recordIds();
    road::drag(&viewport, screenPointOf(viewport, world(8, 10)), screenPointOf(viewport, world(40, 30)));
    ASSERT_TRUE(awaitRecord(count + 1)) << recordCount();
    const auto length = recordNotIn(known);
    EXPECT_EQ(length.annotationData.toolName, QStringLiteral("Length"));
    // The statistics are optional, so each is asserted to be there before it is read.
    ASSERT_TRUE(length.annotationData.cachedStat.length);
    EXPECT_NEAR(*length.annotationData.cachedStat.length, distance(world(8, 10), world(40, 30)), 2.0 * pixelMm);

    // A right angle: along the rows, then along the columns.
    pickTool(s, QStringLiteral("angle"));
    // The middle click is the corner of the angle. From it one arm runs 20 columns of 0.6 mm and
    // the other 15 rows of 0.8 mm, both 12 mm long and at right angles.
    count = recordCount();
    known = recordIds();
    for (const Vec3& p : {world(10, 55), world(30, 55), world(30, 40)})
        road::click(&viewport, screenPointOf(viewport, p));
    road::moveOn(&viewport, QPoint(4, 4));
    ASSERT_TRUE(awaitRecord(count + 1)) << recordCount();
    const auto angle = recordNotIn(known);
    ASSERT_TRUE(angle.annotationData.cachedStat.angle);
    // The three points are rounded to pixels, which tilts the arms a little; 1.5 degrees covers
    // that.
    EXPECT_NEAR(*angle.annotationData.cachedStat.angle, 90.0, 1.5);

    // Bidirectional: its long axis.
    pickTool(s, QStringLiteral("bidirectional"));
    count = recordCount();
    known = recordIds();
    road::drag(&viewport, screenPointOf(viewport, world(44, 8)), screenPointOf(viewport, world(60, 8)));
    ASSERT_TRUE(awaitRecord(count + 1)) << recordCount();
    const auto bidirectional = recordNotIn(known);
    ASSERT_TRUE(bidirectional.annotationData.cachedStat.length);
    // 16 columns of 0.6 mm: 9.6 mm.
    EXPECT_NEAR(*bidirectional.annotationData.cachedStat.length, distance(world(44, 8), world(60, 8)), 2.0 * pixelMm);

    // Ellipse from its centre to the corner of its box; mean and area against numpy.
    pickTool(s, QStringLiteral("elliptical"));
    count = recordCount();
    known = recordIds();
    // The values rise evenly in i and j, so the mean over a region that is symmetric about its
    // centre is the value at the centre: 3 * 46 + 2 * 44 = 226 on slice 0.
    const Vec3 centre = world(46, 44);
    const Vec3 corner = world(46 + 10, 44 + 8);
    road::drag(&viewport, screenPointOf(viewport, centre), screenPointOf(viewport, corner));
    ASSERT_TRUE(awaitRecord(count + 1)) << recordCount();
    const auto ellipse = recordNotIn(known);
    EXPECT_EQ(ellipse.annotationData.toolName, QStringLiteral("EllipticalROI"));
    // Half axes in millimetres: 10 columns give 6.0 and 8 rows give 6.4. They go to the script and
    // into the area formula, so they must be half axes and not full widths.
    const double a = std::abs(corner[0] - centre[0]);
    const double b = std::abs(corner[1] - centre[1]);
    QString error;
    // The file behind the picture, taken from the image id, so that python measures the very slice
    // on show.
    const QString shownFile = data::dicom::wadouri::parseImageId(cell->currentImageId()).filePath;
    // The SUV helper goes in front because the script calls it by name. It is unused here, as the
    // CT passes no "suvSeries".
    const QJsonObject numpy = road::runPython(
        s.work(), QStringLiteral("ellipse"), QByteArray(velmora::test::kPydicomSuvFactor) + kEllipseScript,
        QJsonObject{{"file", shownFile}, {"centre", QJsonArray{centre[0], centre[1], centre[2]}}, {"a", a}, {"b", b}},
        &error);
    ASSERT_FALSE(numpy.isEmpty()) << error.toStdString();
    ASSERT_TRUE(ellipse.annotationData.cachedStat.mean && ellipse.annotationData.cachedStat.area);
    EXPECT_NEAR(*ellipse.annotationData.cachedStat.mean, numpy.value("mean").toDouble(), 1.0);
    // The expected area is pi * 6.0 * 6.4 = 120.6 mm², and 3 % of that is about 3.6 mm². The slack
    // takes up the corner's rounding to whole pixels.
    EXPECT_NEAR(*ellipse.annotationData.cachedStat.area, std::numbers::pi * a * b, 0.03 * std::numbers::pi * a * b);
    s.shot(QStringLiteral("ct_measurements"));

    // A note on the CT series, in the information tab.
    {
        s.right().selectTab(StandaloneRightPanel::kInfoTab);
        auto* info = s.right().infoPanelView();
        QTest::mouseClick(info->noteEditButton(), Qt::LeftButton);
        info->noteTextEdit()->setFocus();
        // The same text goes into `expected` below and is searched for after the restart. Changed
        // here alone, the second start would look for a note nobody wrote.
        QTest::keyClicks(info->noteTextEdit(), QStringLiteral("Nodule 4 mm, follow up"));
        QTest::mouseClick(info->noteConfirmButton(), Qt::LeftButton);
    }
    s.shot(QStringLiteral("note"));

    // The PET in cell (1, 2): a circle region in SUV against pydicom and numpy.
    StackViewportWidget* petCell = s.cell(1, 2);
    // The PET goes into the second cell, so the CT and its measurements stay where the later steps
    // and the next start look for them.
    selectCell(s, petCell);
    clickRow(s, kPet);
    const auto pet = librarySeries(kPet);
    ASSERT_TRUE(waitUntil([&] { return rendered(petCell, pet.seriesInstanceUid); }, 60000));
    StackViewport& petView = *petCell->renderViewport();
    // After selectCell, which made window/level the active tool again.
    pickTool(s, QStringLiteral("circle"));
    count = recordCount();
    known = recordIds();
    const QString petFile = data::dicom::wadouri::parseImageId(petCell->currentImageId()).filePath;
    // Where the PET file of the shown slice puts its voxels, from the options it was written with.
    const DicomImageOptions petWritten = velmora::test::petOptions();
    // Built from the options the files were written with, not from what the program read, so that
    // a misplaced PET would not go unnoticed.
    DicomFile petGeometry;
    petGeometry.imageOrientationPatient = petWritten.imageOrientationPatient;
    petGeometry.pixelSpacing = petWritten.pixelSpacing;
    Vec3 petOrigin = *petWritten.imagePositionPatient;
    // The slices are taken to lie one slice thickness apart along z: index 0 stays at the written
    // position, index 2 lies two thicknesses further.
    petOrigin[2] += *petWritten.sliceThickness * petCell->currentImageIndex();
    petGeometry.framePositions = {petOrigin};
    const Vec3 petCentre = velmora::test::gl::voxelWorld(petGeometry, 16, 16);
    // Eight columns beside the centre in the same row, so the distance between the two points is
    // the radius of the circle.
    const Vec3 petEdge = velmora::test::gl::voxelWorld(petGeometry, 16 + 8, 16);
    road::drag(&petView, screenPointOf(petView, petCentre), screenPointOf(petView, petEdge));
    ASSERT_TRUE(awaitRecord(count + 1)) << recordCount();
    const auto circle = recordNotIn(known);
    s.shot(QStringLiteral("pet_circle_suv"));
    // The unit is checked apart from the value: raw activity would have a mean too, but a
    // different unit.
    EXPECT_EQ(circle.annotationData.cachedStat.modalityUnit, QStringLiteral("SUV"));
    // The whole PET series as generated goes to the SUV helper, while the region itself is
    // measured in the one file on show.
    QJsonArray petFiles;
    QDirIterator it(inputFolder(s.profile) + QStringLiteral("/pet"), QDir::Files);
    while (it.hasNext())
        petFiles.append(it.next());
    // Given to the script as both half axes, which turns its ellipse into the circle drawn here.
    const double r = distance(petCentre, petEdge);
    const QJsonObject suv = road::runPython(
        s.work(), QStringLiteral("circle"), QByteArray(velmora::test::kPydicomSuvFactor) + kEllipseScript,
        QJsonObject{{"file", petFile}, {"suvSeries", petFiles}, {"centre", QJsonArray{petCentre[0], petCentre[1], petCentre[2]}},
                    {"a", r}, {"b", r}},
        &error);
    ASSERT_FALSE(suv.isEmpty()) << error.toStdString();
    ASSERT_TRUE(circle.annotationData.cachedStat.mean);
    // The tolerance is relative, 2 % of python's mean, because the size of an SUV depends on the
    // dose and weight written in the file.
    EXPECT_NEAR(*circle.annotationData.cachedStat.mean, suv.value("mean").toDouble(),
                0.02 * std::abs(suv.value("mean").toDouble()));

    // Kept in the service's own order, since the second start compares entry by entry. A value a
    // tool does not produce is stored as -1, and the same -1 is put in on the reading side, so an
    // absent value must stay absent.
    QJsonArray records;
    for (const auto& record : services::MeasurementService::instance().data().records) {
        const auto& stat = record.annotationData.cachedStat;
        records.append(QJsonObject{{"id", record.id},
                                   {"tool", record.annotationData.toolName},
                                   {"length", stat.length.value_or(-1)},
                                   {"angle", stat.angle.value_or(-1)},
                                   {"mean", stat.mean.value_or(-1)},
                                   {"area", stat.area.value_or(-1)}});
    }
    expected.insert("measurements", records);
    expected.insert("note", QStringLiteral("Nodule 4 mm, follow up"));
    // Back to the CT cell for what follows.
    selectCell(s, cell);
}

void stepMprAnd3D(Start& s)
{
    s.press(QStringLiteral("mpr"));
    MprModeView* mpr = s.center().mprPage();
    // The size is tested after the loop because the loop alone would pass for a grid that has no
    // planes yet.
    ASSERT_TRUE(waitUntil([&] {
        if (!mpr->grid())
            return false;
        for (VolumeViewportWidget* widget : mpr->grid()->orderedVolumeViewportWidgets())
            if (!widget->renderViewport() || widget->renderViewport()->volumeId().isEmpty()
                || !widget->loadingIndicatorWidget()->isHidden())
                return false;
        return mpr->grid()->orderedVolumeViewportWidgets().size() == 3;
    }, 120000)) << "three planes of the CT";
    // Ties the planes to the CT: the volume id is derived from the series, so a volume built from
    // the PET in the next cell would differ.
    EXPECT_EQ(mpr->volumeId(), render::cache::seriesVolumeId(librarySeries(kCt).seriesInstanceUid));
    s.shot(QStringLiteral("mpr"));

    // Crosshairs on; the coronal line's slab handle in the axial plane dragged away from it.
    s.press(QStringLiteral("crosshairs"));
    // The viewports are fetched from the engine by id. These two names have to match the places of
    // the axial and the coronal plane in the grid.
    VolumeViewport* axial = RenderingEngine::instance()->getVolumeViewport(QStringLiteral("mpr-1-1"));
    VolumeViewport* coronal = RenderingEngine::instance()->getVolumeViewport(QStringLiteral("mpr-2-1"));
    ASSERT_TRUE(axial && coronal);
    auto* group = render::tools::ToolGroupManager::instance().getToolGroupForViewport(axial->id());
    ASSERT_NE(group, nullptr);
    auto* crosshairs = dynamic_cast<render::tools::CrosshairsTool*>(group->getTool(QStringLiteral("Crosshairs")));
    ASSERT_NE(crosshairs, nullptr);
    // Filled with the line in the axial view that stands for the coronal plane. Dragging its slab
    // handle changes the thickness of the coronal view, not of the axial one.
    render::tools::CrosshairsTool::ReferenceLineGeometry line;
    // The geometry exists only once the crosshairs have been drawn, so it is polled until all four
    // handles are there. The code below reads the fourth without a further test.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& g : crosshairs->cachedGeometry(axial->id()))
            if (g.viewportId == coronal->id())
                line = g;
        return line.slabHandles.size() == 4;
    }, 20000)) << "crosshairs drawn with slab handles";
    // Taken before the drag, as the check asks for a gain of more than 1 over it.
    const double thin = coronal->getSlabThickness();
    const QPointF handle = line.slabHandles[3];
    const QPoint from = handle.toPoint();
    // 25 pixels along the normal, away from the line. The sign comes from the side the handle is
    // on: with normal (0, 1), a handle 10 below the centre gives +10 and moves down, one 10 above
    // gives -10 and moves up. Without it the drag could run across the line and thin the slab
    // instead.
    const QPoint to = (handle + 25.0 * line.normal * (QPointF::dotProduct(handle - line.center, line.normal) >= 0 ? 1 : -1)).toPoint();
    // The pointer is brought over the handle first, as a user's would be, before the button goes
    // down.
    road::moveOn(axial, from);
    road::drag(axial, from, to, Qt::NoModifier, 8);
    EXPECT_GT(coronal->getSlabThickness(), thin + 1.0) << "a slab";
    s.shot(QStringLiteral("mpr_slab"));
    // A second press switches the crosshairs off again before the 3D window is opened.
    s.press(QStringLiteral("crosshairs"));

    // The 3D window with a preset.
    s.press(QStringLiteral("volume-3d"));
    Volume3DWindow* volumeWindow = nullptr;
    // As long as the picture is being drawn: a software frame takes minutes on a busy machine.
    ASSERT_TRUE(velmora::test::waitUntilWhileWorking([&] {
        // Looked for once: a walk of every widget of the main window on each turn of the loop
        // would take the processor from the volume being built.
        if (!volumeWindow)
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* candidate = dynamic_cast<Volume3DWindow*>(widget); candidate && candidate->isVisible())
                    volumeWindow = candidate;
        // The 3D view may also sit inside the main window, where the walk over the top-level
        // widgets does not find it.
        if (!volumeWindow)
            for (QWidget* child : s.window()->findChildren<QWidget*>())
                if (auto* candidate = dynamic_cast<Volume3DWindow*>(child); candidate && candidate->isVisible())
                    volumeWindow = candidate;
        // With the window found, the loop goes on until its spinner is gone, since the window
        // appears before its volume is ready.
        return volumeWindow && volumeWindow->viewportWidget()->loadingSpinner()->isHidden();
    })) << "the 3D window";
    Volume3DViewportWidget* view = volumeWindow->viewportWidget();
    // Any text the status line shows is printed, so a failure carries the program's own words.
    EXPECT_TRUE(view->statusLine()->isHidden()) << view->statusLine()->text().toStdString();
    // Another preset picked from the list: the box of soft tissue shows in the middle of the view.
    QComboBox* presets = view->presetSelector();
    const int softTissue = presets->findText(QStringLiteral("CT-Soft-Tissue"));
    ASSERT_GE(softTissue, 0);
    // Choosing the entry that is already current changes nothing in a combo box and sends no
    // signal, so the check below would look at a picture of the old preset.
    ASSERT_NE(presets->currentIndex(), softTissue);
    // Each picture the view shows is looked at once, not the screen grabbed again and again
    // while the volume is drawn (a slow look now and then in case a picture goes unannounced).
    int picturesShown = 0;
    const auto shownSubscription =
        RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [&](const render::events::ImageRenderedEvent& event) {
                // Other viewports announce their pictures through the same event target. Counting
                // theirs would set off needless grabs.
                if (event.viewportId == view->id())
                    ++picturesShown;
            });
    presets->setCurrentIndex(softTissue);
    // Counts, on every second pixel of the middle half, those more than 20 grey levels away from
    // the lower left corner, which stands for the background. An 800 x 600 picture has 200 * 150 =
    // 30000 such samples, so the 2000 asked for are about 7 %.
    const auto drawn = [](const QImage& image) {
        const int background = qGray(image.pixel(4, image.height() - 4));
        int count = 0;
        for (int y = image.height() / 4; y < image.height() * 3 / 4; y += 2)
            for (int x = image.width() / 4; x < image.width() * 3 / 4; x += 2)
                count += std::abs(qGray(image.pixel(x, y)) - background) > 20;
        return count;
    };
    QImage volumeShot;
    // Differs from the starting count of 0, so the first turn of the loop looks without waiting
    // for an event.
    int lookedAt = -1;
    QElapsedTimer sinceLook;
    EXPECT_TRUE(waitUntil([&] {
        // A picture counts as new when one was announced since the last look and no further frame
        // is on its way. Otherwise the loop returns at once, unless half a second has passed since
        // the last look.
        const bool newPicture = picturesShown != lookedAt && !view->volumeViewport()->isFramePending();
        if (!newPicture && sinceLook.isValid() && sinceLook.elapsed() < 500)
            return false;
        lookedAt = picturesShown;
        sinceLook.start();
        // Kept outside the loop, so the picture saved below is the one that passed, or the last
        // one tried.
        volumeShot = road::screenOf(*volumeWindow->window());
        return drawn(volumeShot) > 2000;
    }, 30000)) << drawn(volumeShot) << " pixels drawn";
    velmora::test::gl::saveScreenshot(volumeShot, s.shotName(QStringLiteral("volume_3d")));
    volumeWindow->close();
    // Leaves the MPR page. The CT has to be back in cell (1, 1) before the segmentation step draws
    // on it.
    s.press(QStringLiteral("browse-mode"));
    ASSERT_TRUE(waitUntil([&] { return s.cell(1, 1) && rendered(s.cell(1, 1), librarySeries(kCt).seriesInstanceUid); }, 30000));
}

// The segmentation panel's card geometry, for clicks on its actions.
QRect actionRect(StandaloneSegmentationPanelView* panel, const QString& id, SegmentationHitAction action)
{
    // The buttons on a card are painted by the delegate and are no widgets, so their places are
    // worked out with the delegate's own layout function, in the coordinates of the list's
    // viewport. The rectangle is empty when the card does not offer the action.
    const QModelIndex index = panel->cardList()->model()->index(panel->cardRow(id), 0);
    const auto rects = SegmentationListDelegate::buildRects(
        SegmentationListDelegate::cardRect(panel->cardList()->visualRect(index)),
        SegmentationListDelegate::previewOf(index), SegmentationListDelegate::cardStateOf(index));
    for (const auto& [a, rect] : rects.actionRects)
        if (a == action)
            return rect;
    return {};
}

// Two kinds of nothing are told apart: -1 when there is no label map in memory, 0 when there is
// one with no painted voxel. Waits for >= 0 or == 0 rely on that.
qsizetype paintedVoxels(const QString& id)
{
    const QList<int>* voxels = seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id);
    if (!voxels)
        return -1;
    return std::count_if(voxels->begin(), voxels->end(), [](int v) { return v != 0; });
}

// Covers the position and label of each voxel, so it notices a map that has the right count in the
// wrong places. The raw numbers are hashed: 64 * 64 * 20 voxels of four bytes make 327680 bytes.
// It is empty when there is no map.
QByteArray voxelHash(const QString& id)
{
    const QList<int>* voxels = seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id);
    if (!voxels)
        return {};
    return QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(voxels->constData()),
                                               voxels->size() * qsizetype(sizeof(int))),
                                    QCryptographicHash::Sha1)
        .toHex();
}

// Used as a waitUntil condition, so it must not block: the 0 asks whether the label map saves are
// done without waiting for them. Deferred deletions are sent by hand, because a wait nested inside
// a step does not return to the loop level at which Qt would carry them out.
bool watchersSettled()
{
    // Futures of the controller finish into watchers the event loop deletes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return services::SegmentationService::instance().waitForLabelmapSaves(0);
}

// Writes one mask file per name, on the grid and with the affine of the reference image. Each box
// gives half-open ranges in x, y and z: 4, 20, 4, 20, 2, 8 fills 16 * 16 * 6 = 1536 voxels. The
// file names matter, as the import is expected to turn them into segment labels.
const char* kTotalSegmentatorScript = R"PY(
import json, sys, os
import numpy as np, nibabel as nib
d = json.load(open(sys.argv[1]))
ref = nib.load(d["reference"])
shape = ref.shape[:3]
os.makedirs(d["folder"], exist_ok=True)
for name, box in d["masks"].items():
    m = np.zeros(shape, dtype=np.uint8)
    x0, x1, y0, y1, z0, z1 = box
    m[x0:x1, y0:y1, z0:z1] = 1
    nib.save(nib.Nifti1Image(m, ref.affine), os.path.join(d["folder"], name + ".nii.gz"))
print(json.dumps({"shape": list(shape)}))
)PY";

// Reads the export without the program's code. NIfTI counts x and y towards right and front's
// opposite of DICOM, so both signs are flipped: (20, 30, 10) becomes (-20, -30, 10). Points are
// rounded to two decimals and sorted, as stepSegmentation does with its own list.
const char* kNiftiScript = R"PY(
import json, sys
import numpy as np, nibabel as nib
d = json.load(open(sys.argv[1]))
img = nib.load(d["file"])
a = np.asarray(img.dataobj)
nz = np.argwhere(a != 0)
# World positions of the painted voxels, turned from NIfTI's RAS into DICOM's LPS.
ras = nib.affines.apply_affine(img.affine, nz)
lps = ras * np.array([-1.0, -1.0, 1.0])
print(json.dumps({"shape": list(a.shape), "count": int((a != 0).sum()),
                  "values": sorted(int(v) for v in np.unique(a) if v != 0),
                  "points": sorted([round(float(x), 2) for x in p] for p in lps)}))
)PY";

// Paints, erases, exports and imports on the CT, then records the id, count and hash of the
// painted map for the second start. What is painted must not change after the eraser, because the
// exported file is compared with the count taken there.
void stepSegmentation(Start& s, QJsonObject& expected)
{
    StackViewportWidget* cell = s.cell(1, 1);
    StackViewport& viewport = *cell->renderViewport();
    selectCell(s, cell);
    auto& service = services::SegmentationService::instance();
    StandaloneRightPanelTabs* tabs = s.right().tabs();
    // A real click on the tab, where stepMeasurements switched by a call, so the tab bar's own
    // handling is covered as well.
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(StandaloneRightPanel::kSegmentationTab).center());
    ASSERT_EQ(s.right().currentTab(), StandaloneRightPanel::kSegmentationTab);
    StandaloneSegmentationPanelView* panel = s.right().segmentationPanelView();
    QTest::mouseClick(panel->createSegmentationButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return service.segmentations().size() == 1; }, 120000));
    const QString id = service.segmentations().front().segmentationId;
    EXPECT_EQ(service.segmentations().front().seriesId, librarySeries(kCt).seriesInstanceUid);
    // Waits for 0 and not merely for "nothing painted": -1 would mean that the map is not there
    // yet, and a stroke would have nothing to write to.
    ASSERT_TRUE(waitUntil([&] { return paintedVoxels(id) == 0; }, 60000)) << "an empty label map";
    // The cell takes strokes once the panel no longer shows the new segmentation being made.
    ASSERT_TRUE(waitUntil([&] { return !panel->isProcessing(); }, 60000)) << "the new segmentation is ready";
    // The strokes are laid out in pixels around this point. The brush runs through it, the sphere
    // 50 pixels below, so the two start out on different parts of the slice.
    const QPoint c = viewport.rect().center();
    // On a slice of its own: a press on a measurement of slice 2 would move that measurement.
    road::wheel(&viewport, c, -(10 - cell->currentImageIndex()));
    // The strokes belong on slice 10. The wait also asks for the finished picture, so the first
    // stroke does not fall on a slice still changing.
    ASSERT_TRUE(waitUntil([&] { return cell->currentImageIndex() == 10 && rendered(cell, librarySeries(kCt).seriesInstanceUid); }, 30000));

    // The circle brush, made small on the tool panel's size slider: a stroke across the middle.
    pickTool(s, QStringLiteral("brush"));
    QWidget* slider = s.center().toolPanelWidget()->brushSlider();
    ASSERT_TRUE(slider && slider->isVisible());
    // Aims at size 4: on a slider 132 pixels high this is 7 + 3 * 118 / 59 = 13. The panel's own
    // brushSizeForPosition decides what that click means, and the check below only wants a size of
    // 6 or less.
    const int sizeY = 7 + (4 - 1) * (slider->height() - 14) / 59;
    QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, QPoint(slider->width() / 2, sizeY));
    EXPECT_EQ(s.center().toolPanelWidget()->brushSizeText()->text().toInt(),
              CenterToolPanel::brushSizeForPosition(sizeY, slider->height()));
    EXPECT_LE(s.center().toolPanelWidget()->brushSizeText()->text().toInt(), 6);
    road::drag(&viewport, c - QPoint(40, 0), c + QPoint(40, 0), Qt::NoModifier, 8);
    // Read right after the drag, without a wait: the voxels have to be changed by the time the
    // stroke is done.
    const qsizetype afterBrush = paintedVoxels(id);
    EXPECT_GT(afterBrush, 0) << "the brush painted";
    // The sphere brush paints through neighbouring slices too.
    pickTool(s, QStringLiteral("sphere-brush"));
    road::drag(&viewport, c + QPoint(-20, 50), c + QPoint(20, 50), Qt::NoModifier, 4);
    const qsizetype afterSphere = paintedVoxels(id);
    // Any gain over the first stroke will do. How many voxels a sphere adds depends on the zoom
    // and the brush size.
    EXPECT_GT(afterSphere, afterBrush);
    s.shot(QStringLiteral("segmentation_painted"));
    // The eraser takes part of the first stroke away.
    pickTool(s, QStringLiteral("eraser"));
    // Goes over the left part of the brush stroke only, from 40 to 10 pixels left of the middle.
    // The rest stays, so the count has to fall without reaching 0.
    road::drag(&viewport, c - QPoint(40, 0), c - QPoint(10, 0), Qt::NoModifier, 4);
    const qsizetype afterErase = paintedVoxels(id);
    EXPECT_LT(afterErase, afterSphere);
    EXPECT_GT(afterErase, 0);
    s.shot(QStringLiteral("segmentation_erased"));

    // Export as NIfTI through the card; nibabel reads the same voxels.
    s.answers.savePath = QDir(s.work()).filePath(QStringLiteral("exported"));
    // The path above has no extension on purpose of the check: the program has to add ".nii", and
    // the message must name the full path.
    s.answers.messages.clear();
    road::click(panel->cardList()->viewport(), actionRect(panel, id, SegmentationHitAction::ExportSegmentation).center());
    ASSERT_TRUE(waitUntil([&] { return !s.answers.messages.isEmpty(); }, 120000));
    const QString exported = s.answers.savePath + QStringLiteral(".nii");
    EXPECT_TRUE(s.answers.messages.back().endsWith(QStringLiteral(" | Exported: ") + exported)) << s.answers.messages.back().toStdString();
    QString error;
    const QJsonObject read = road::runPython(s.work(), QStringLiteral("nifti"), kNiftiScript, QJsonObject{{"file", exported}}, &error);
    ASSERT_FALSE(read.isEmpty()) << error.toStdString();
    // Every label other than 0 is counted on both sides, so the numbers must agree exactly.
    EXPECT_EQ(read.value("count").toInteger(), afterErase);
    EXPECT_EQ(read.value("shape").toArray(), (QJsonArray{kCtSize, kCtSize, kCtSlices}));
    // In the right place: nibabel puts the painted voxels where the CT's own geometry puts the
    // label map's painted voxels (column i, row j, slice k of the series).
    QList<QList<double>> painted;
    // The map is a flat list with the column running fastest: n = i + 64 * (j + 64 * k). Entry
    // 42921 is column 41 of row 30 on slice 10, as 41 + 1920 + 40960 gives it back.
    if (const QList<int>* voxels = seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id)) {
        for (qsizetype n = 0; n < voxels->size(); ++n) {
            if (voxels->at(n) == 0)
                continue;
            const int i = int(n % kCtSize);
            const int j = int((n / kCtSize) % kCtSize);
            const int k = int(n / (kCtSize * kCtSize));
            const Vec3 w = velmora::test::gl::voxelWorld(ctGeometry(k), i, j);
            // Rounded just as the script rounds. Without that, tiny differences in a coordinate
            // could sort the same voxels into different orders and the comparison by index would
            // pair the wrong ones.
            painted.append({std::round(w[0] * 100) / 100, std::round(w[1] * 100) / 100, std::round(w[2] * 100) / 100});
        }
    }
    std::sort(painted.begin(), painted.end());
    QList<QList<double>> placed;
    for (const QJsonValue& point : read.value("points").toArray())
        placed.append({point.toArray().at(0).toDouble(), point.toArray().at(1).toDouble(), point.toArray().at(2).toDouble()});
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(placed.size(), painted.size());
    // Both sides are rounded to 0.01, so they may differ by one unit in the last place; 0.011
    // allows that and no more.
    for (qsizetype n = 0; n < placed.size(); ++n)
        for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(placed[n][c], painted[n][c], 0.011) << "painted voxel " << n;

    // A TotalSegmentator folder written by nibabel on the CT's grid, imported from the panel menu.
    const QString totalFolder = QDir(s.work()).filePath(QStringLiteral("totalsegmentator"));
    // The file just exported serves as the reference, so the masks have the CT's shape and affine.
    // The liver covers 1536 voxels and the spleen 20 * 20 * 6 = 2400, and the two boxes do not
    // overlap.
    const QJsonObject written = road::runPython(
        s.work(), QStringLiteral("total"), kTotalSegmentatorScript,
        QJsonObject{{"reference", exported},
                    {"folder", totalFolder},
                    {"masks", QJsonObject{{"liver", QJsonArray{4, 20, 4, 20, 2, 8}}, {"spleen", QJsonArray{40, 60, 30, 50, 10, 16}}}}},
        &error);
    ASSERT_FALSE(written.isEmpty()) << error.toStdString();
    // Bad input first: a file that is no NIfTI is refused with a message; nothing stored changes.
    const QByteArray before = voxelHash(id);
    const QString broken = QDir(s.work()).filePath(QStringLiteral("broken.nii.gz"));
    {
        // The inner block ends the file's life, so its text is on disk before the import opens it.
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("this is not a NIfTI file\n");
    }
    s.answers.openPath = broken;
    s.answers.messages.clear();
    // The click returns with the menu open, so the answer is set up after it. For the modal
    // dialogs of the import it had to be set up before.
    QTest::mouseClick(panel->menuButton(), Qt::LeftButton);
    road::whenPopup([](QMenu& menu) {
        ASSERT_FALSE(menu.actions().isEmpty());
        QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, menu.actionGeometry(menu.actions().first()).center());
    });
    ASSERT_TRUE(waitUntil([&] { return !s.answers.messages.isEmpty(); }, 60000)) << "the broken file is reported";
    EXPECT_TRUE(s.answers.messages.first().startsWith(QStringLiteral("Import NII Segmentation | ")))
        << s.answers.messages.first().toStdString();
    // A refused file must leave no trace: still one segmentation, and the same voxels as before
    // the attempt.
    EXPECT_EQ(service.segmentations().size(), 1);
    EXPECT_EQ(voxelHash(id), before);

    // The same menu entry as for the broken file, this time with a folder as the answer.
    s.answers.openPath = totalFolder;
    s.answers.messages.clear();
    QTest::mouseClick(panel->menuButton(), Qt::LeftButton);
    road::whenPopup([](QMenu& menu) {
        ASSERT_FALSE(menu.actions().isEmpty());
        QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, menu.actionGeometry(menu.actions().first()).center());
    });
    // A message ends the wait as well, so a refused import fails at once, with its text printed,
    // and not after three minutes.
    ASSERT_TRUE(waitUntil([&] { return service.segmentations().size() == 2 || !s.answers.messages.isEmpty(); }, 180000));
    ASSERT_EQ(service.segmentations().size(), 2) << s.answers.messages.join(QLatin1Char('\n')).toStdString();
    // Found as the one that is not `id`, so the order in which the service lists the two does not
    // matter.
    QString importedId;
    for (const auto& entity : service.segmentations())
        if (entity.segmentationId != id)
            importedId = entity.segmentationId;
    QStringList labels;
    for (const auto& entity : service.segmentations())
        if (entity.segmentationId == importedId)
            for (const auto& segment : entity.segments)
                labels.append(segment.label);
    // The order of the segments follows from how the files are read and is not part of what is
    // checked.
    labels.sort();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("liver"), QStringLiteral("spleen")}));
    // Imported unbound; applied to the CT cell it is shown there and belongs to the CT.
    ASSERT_TRUE(waitUntil([&] { return panel->cardRow(importedId) >= 0; }, 30000));
    // The card must exist before its button can be located, hence the wait above. The list may
    // also have shifted with the new card, so the rectangle is computed now.
    road::click(panel->cardList()->viewport(), actionRect(panel, importedId, SegmentationHitAction::ApplySegmentation).center());
    EXPECT_TRUE(waitUntil([&] { return viewport.hasLabelmapOverlayActor(importedId); }, 60000)) << "applied to the cell";
    s.shot(QStringLiteral("segmentation_imported"));
    // The label maps are saved in the background. Both must be finished before the start can end,
    // or the next one would load less than was painted.
    ASSERT_TRUE(waitUntil(watchersSettled, 60000));

    // Count and hash are taken after all the imports, so the second start also notices if one of
    // them had altered the first map.
    expected.insert("segmentation", QJsonObject{{"id", id},
                                                 {"label", service.segmentations().front().label},
                                                 {"painted", afterErase},
                                                 {"hash", QString::fromLatin1(voxelHash(id))}});
    expected.insert("importedSegmentation", importedId);
}

void stepExports(Start& s)
{
    selectCell(s, s.cell(1, 1));
    // Bad input first: a target inside a file, not a folder. The failure is reported, nothing is
    // written and the library keeps the series.
    const QString notAFolder = QDir(s.work()).filePath(QStringLiteral("plain-file"));
    {
        // A regular file with one byte. The export target below lies "inside" it, which no file
        // system allows, so the failure does not depend on permissions.
        QFile file(notAFolder);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    s.answers.savePath = notAFolder + QStringLiteral("/ct.zip");
    s.answers.messages.clear();
    s.press(QStringLiteral("export"));
    ASSERT_TRUE(waitUntil([&] { return !s.answers.messages.isEmpty(); }, 120000)) << "the failed export is reported";
    // The series is intact and no partial archive is left: the two things a failed export must not
    // disturb.
    EXPECT_FALSE(QFileInfo::exists(s.answers.savePath));
    EXPECT_EQ(librarySeries(kCt).imageIds.size(), kCtSlices);

    // The CT as ZIP: unzip tests it, pydicom reads every member.
    s.answers.savePath = QDir(s.work()).filePath(QStringLiteral("ct.zip"));
    // The failed export left its message behind. The wait below would end on that one and look for
    // the ZIP too early.
    s.answers.messages.clear();
    s.press(QStringLiteral("export"));
    ASSERT_TRUE(waitUntil([&] { return !s.answers.messages.isEmpty(); }, 120000));
    ASSERT_TRUE(QFileInfo::exists(s.answers.savePath)) << s.answers.messages.join(QLatin1Char('\n')).toStdString();
    // The -t option reads each member and compares its checksum without writing anything out.
    const auto unzip = road::runTool(QStringLiteral("unzip"), {QStringLiteral("-t"), s.answers.savePath});
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out.toStdString();
    EXPECT_TRUE(unzip.out.contains("No errors detected")) << unzip.out.toStdString();
    QString error;
    // Opens the archive in memory and decodes the pixels of each member, so a member that is
    // listed but cut short makes the script fail.
    const QJsonObject members = road::runPython(s.work(), QStringLiteral("zip"), R"PY(
import json, sys, zipfile, io
import pydicom
d = json.load(open(sys.argv[1]))
out = []
with zipfile.ZipFile(d["zip"]) as z:
    for name in z.namelist():
        ds = pydicom.dcmread(io.BytesIO(z.read(name)))
        out.append([str(ds.SeriesDescription), int(ds.InstanceNumber), int(ds.pixel_array.sum())])
print(json.dumps({"members": out}))
)PY", QJsonObject{{"zip", s.answers.savePath}}, &error);
    ASSERT_FALSE(members.isEmpty()) << error.toStdString();
    const QJsonArray list = members.value("members").toArray();
    EXPECT_EQ(list.size(), kCtSlices);
    // A set, so 20 entries mean 20 different instance numbers. An archive that held the same slice
    // twice would have 20 members but fewer numbers.
    QSet<int> numbers;
    for (const QJsonValue& member : list) {
        EXPECT_EQ(member.toArray().at(0).toString(), kCt);
        numbers.insert(member.toArray().at(1).toInt());
    }
    EXPECT_EQ(numbers.size(), kCtSlices);

    // A PNG snapshot of the selected cell.
    s.answers.savePath = QDir(s.work()).filePath(QStringLiteral("snapshot"));
    s.answers.messages.clear();
    s.press(QStringLiteral("snapshot"));
    ASSERT_TRUE(waitUntil([&] { return !s.answers.messages.isEmpty(); }, 60000));
    // The extension is added by the program here too. Loading it through QImage shows that it is a
    // readable picture and not just a file.
    const QImage png(s.answers.savePath + QStringLiteral(".png"));
    ASSERT_FALSE(png.isNull()) << s.answers.messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(png.width(), 100);

    // The DICOM tag dialog from the information tab.
    s.right().selectTab(StandaloneRightPanel::kInfoTab);
    QTest::mouseClick(s.right().infoPanelView()->dicomTagsButton(), Qt::LeftButton);
    app::standalone::ui::StandaloneDicomTagDialog* tags = nullptr;
    // The dialog opens without blocking the click, so it is searched for among the top-level
    // windows until it is visible.
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = dynamic_cast<app::standalone::ui::StandaloneDicomTagDialog*>(widget); dialog && dialog->isVisible())
                tags = dialog;
        return tags != nullptr;
    }, 30000));
    bool patientNameShown = false;
    for (QTreeWidget* tree : tags->findChildren<QTreeWidget*>()) {
        QTreeWidgetItemIterator it(tree);
        for (; *it; ++it)
            for (int column = 0; column < tree->columnCount(); ++column)
                patientNameShown = patientNameShown || (*it)->text(column).contains(QStringLiteral("Road^Patient"));
    }
    // QTreeWidget is itself a QTreeView, so this pass sees those trees again. It is there for
    // trees with a model of their own, which have no items to iterate over.
    for (QTreeView* tree : tags->findChildren<QTreeView*>()) {
        // A std::function, so that the walk can call itself for the children of each row.
        std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
            for (int r = 0; r < tree->model()->rowCount(parent); ++r)
                for (int column = 0; column < tree->model()->columnCount(parent); ++column) {
                    const QModelIndex index = tree->model()->index(r, column, parent);
                    patientNameShown = patientNameShown || index.data().toString().contains(QStringLiteral("Road^Patient"));
                    // In Qt's tree models the children hang on the first column, so one descent
                    // per row is enough.
                    if (column == 0)
                        walk(index);
                }
        };
        walk(QModelIndex());
    }
    EXPECT_TRUE(patientNameShown) << "the tag tree shows the patient's name";
    velmora::test::gl::saveScreenshot(road::screenOf(*tags), s.shotName(QStringLiteral("dicom_tags")));
    tags->close();
}

// ---- settings: language, shortcuts, clearing -----------------------------------------------------

// The language the road settles on: the one it started in, chosen explicitly so the store holds it.
const QString kRoadLanguage = QStringLiteral("en");

// Gives the text in the language active at the call, so a title has to be fetched again after each
// change of language.
QString uiText(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// The settings page, opened with the top bar's button.
SettingsPage& openSettings(Start& s)
{
    // The failure is not fatal here because the function has to return a page. The reference stays
    // usable only as long as the window does.
    s.press(QStringLiteral("setting"));
    EXPECT_TRUE(s.window()->isSettingsPageVisible());
    return *s.window()->settingsPage();
}

void closeSettings(Start& s)
{
    // Looked up by object name and not by caption, so it is found in each language.
    auto* back = s.window()->settingsPage()->findChild<QPushButton*>(QStringLiteral("settingsBackButton"));
    ASSERT_NE(back, nullptr);
    back->click();
    EXPECT_FALSE(s.window()->isSettingsPageVisible());
}

// The settings row with this title (in the active language), or nullptr.
QWidget* settingsRow(const QWidget& page, const QString& title)
{
    // A rebuilt page leaves its old labels alive until their deferred deletion is carried out.
    // Without this a row of the former page could be found and clicked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The title sits two levels below its row, so the grandparent is returned. A change in how a
    // settings row is nested has to be followed here.
    for (QLabel* label : page.findChildren<QLabel*>(QStringLiteral("settingsRowTitle")))
        if (label->text() == title && label->parentWidget())
            return label->parentWidget()->parentWidget();
    return nullptr;
}

// Tries each child with dynamic_cast, which also works for a class without a Q_OBJECT of its own,
// something findChildren<T> cannot tell from its base. The order is that of findChildren, and the
// pointer shortcut below relies on it.
template <typename T>
QList<T*> controlsIn(const QWidget& root)
{
    QList<T*> found;
    for (QWidget* child : root.findChildren<QWidget*>())
        if (auto* control = dynamic_cast<T*>(child))
            found.append(control);
    return found;
}

// Opens a drop-down with a click and picks the entry showing this text, as a user does.
template <typename Select>
bool chooseInPopup(Select* select, const QString& shown)
{
    // The popup is made or shown by this click, so the list is asked for only afterwards.
    QTest::mouseClick(select, Qt::LeftButton, Qt::NoModifier, select->rect().center());
    QListWidget* list = select->popupList();
    if (!list || !select->popupFrame() || !select->popupFrame()->isVisible())
        return false;
    // The whole text has to match, so a name that is part of another cannot be picked by mistake.
    // False when nothing matches, which the callers assert on.
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->text() != shown)
            continue;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(i)).center());
        // Picking an entry can rebuild the page, which disposes of the old controls. `select` must
        // not be used after this line, and callers look it up again.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return true;
    }
    return false;
}

QVariant storedSetting(const QString& key)
{
    // Writes out what the program has set but not saved yet. The value is then read through the
    // settings file's own path and the ini format.
    QSettings().sync();
    return QSettings(QSettings().fileName(), QSettings::IniFormat).value(key);
}

void stepLanguageAndShortcuts(Start& s)
{
    // Goes through the languages first and ends on the road language. The row titles used below
    // for the shortcuts are then fetched in that language.
    SettingsPage& page = openSettings(s);
    // The import caption reads "Import" in German too: the page's language title tells the languages apart.
    const QString englishLanguageTitle = uiText("settings.general.language.title");
    // Every language, through the page's drop-down; the window relabels at once.
    QStringList codes;
    // "auto" only follows the system and has no texts of its own, so it is left out of the tour.
    for (const services::LanguageOption& option : services::LanguageService::languageOptions())
        if (option.code != QLatin1String("auto"))
            codes.append(option.code);
    ASSERT_EQ(codes.size(), 9);
    // Ending on the road language has to be a real change. If it came last, choosing it again
    // right afterwards would change nothing, so it is moved to the front: a, b, en becomes en, a,
    // b, and then en is added.
    if (codes.last() == kRoadLanguage)
        codes.move(codes.size() - 1, 0);
    codes.append(kRoadLanguage); // and back
    for (const QString& code : codes) {
        QString shown;
        for (const services::LanguageOption& option : services::LanguageService::languageOptions())
            if (option.code == code)
                shown = option.displayName;
        // Looked up anew in each round, because the choice before it rebuilt the page.
        SettingsSelectButton* select = velmora::test::languageSelect(page);
        ASSERT_NE(select, nullptr);
        ASSERT_TRUE(chooseInPopup(select, shown)) << code.toStdString();
        // Three places have to agree: the running service, the stored settings and the page's own
        // data.
        EXPECT_EQ(services::LanguageService::instance().activeLanguage(), code);
        EXPECT_EQ(storedSetting(QStringLiteral("standalone/general/language")).toString(), code);
        EXPECT_EQ(page.generalSettingsData().language, code);
        const QString importTitle = s.bar().registeredButton(QStringLiteral("standalone-import"))->data().title;
        EXPECT_EQ(importTitle, uiText("top.import")) << code.toStdString();
        // Both sides are truth values: the title must equal the English one for the road language
        // and differ for each of the others. A language that fell back to English would fail here.
        EXPECT_EQ(uiText("settings.general.language.title") == englishLanguageTitle, code == kRoadLanguage)
            << code.toStdString();
        EXPECT_NE(settingsRow(page, uiText("settings.general.language.title")), nullptr)
            << "the page rebuilt in " << code.toStdString();
        s.shot(QStringLiteral("language_%1").arg(code));
    }

    // A keyboard shortcut: Next image from Down to N, captured by the page.
    page.selectSection(1);
    QWidget* nextRow = settingsRow(page, uiText("settings.shortcuts.rows.nextImage.title"));
    ASSERT_NE(nextRow, nullptr);
    const auto changes = controlsIn<ShortcutActionButton>(*nextRow);
    // One button means one thing to click. With more, the first might belong to another setting.
    ASSERT_EQ(changes.size(), 1);
    QTest::mouseClick(changes.first(), Qt::LeftButton);
    // The click changes what the page shows. The old widgets are cleared away before the key is
    // sent.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Sent to the page itself, which is waiting for the new key at this point.
    QTest::keyClick(&page, Qt::Key_N);
    EXPECT_EQ(storedSetting(QStringLiteral("standalone/shortcuts/keyboard/NextImage/key")).toInt(), int(Qt::Key_N));
    // The stored value alone would not show that the window uses it, so the live shortcuts are
    // read too: N is in and Down is out.
    EXPECT_TRUE(velmora::test::liveShortcutKeys(*s.window()).contains(QStringLiteral("N")));
    EXPECT_FALSE(velmora::test::liveShortcutKeys(*s.window()).contains(QStringLiteral("Down")));

    // A pointer shortcut: Pan from a left to a right drag (its Alt modifier kept).
    QWidget* panRow = settingsRow(page, uiText("settings.shortcuts.rows.panImage.title"));
    ASSERT_NE(panRow, nullptr);
    const auto selects = controlsIn<ShortcutSelectButton>(*panRow);
    // Two drop-downs in this row; the second one chooses the action. An added or reordered control
    // would make the index below point elsewhere.
    ASSERT_EQ(selects.size(), 2);
    ASSERT_TRUE(chooseInPopup(selects[1], uiText("settings.pointerAction.rightDrag")));
    EXPECT_EQ(storedSetting(QStringLiteral("standalone/shortcuts/imagingPointer/Pan/action")).toInt(), 1);
    // The binding the tools really use, under the key 1. The same four values are expected again
    // in the next start, so the two places must be changed together.
    const auto pan = services::ToolService::instance().currentImagingPointerBindings().value(1);
    EXPECT_EQ(pan, (services::ImagingPointerToolBindingConfig{QStringLiteral("Pan"), true, 3, 1}))
        << pan.toolName.toStdString() << " " << pan.enabled << " " << pan.modifierKey << " " << pan.mouseButton;
    s.shot(QStringLiteral("shortcuts_changed"));
    closeSettings(s);
}

// After a restart: the language and the changed shortcuts are back, and both work.
void stepLanguageAndShortcutsRestored(Start& s)
{
    // The configured language is the stored choice and the active one is what the texts use. With
    // "auto" stored, they could differ although the window looks right.
    EXPECT_EQ(services::LanguageService::instance().configuredLanguage(), kRoadLanguage);
    EXPECT_EQ(services::LanguageService::instance().activeLanguage(), kRoadLanguage);
    EXPECT_EQ(s.bar().registeredButton(QStringLiteral("standalone-import"))->data().title, uiText("top.import"));
    const QStringList keys = velmora::test::liveShortcutKeys(*s.window());
    EXPECT_TRUE(keys.contains(QStringLiteral("N"))) << keys.join(u',').toStdString();
    EXPECT_FALSE(keys.contains(QStringLiteral("Down"))) << keys.join(u',').toStdString();
    EXPECT_EQ(services::ToolService::instance().currentImagingPointerBindings().value(1),
              (services::ImagingPointerToolBindingConfig{QStringLiteral("Pan"), true, 3, 1}));

    // N steps the selected cell one image on.
    StackViewportWidget* cell = s.cell(1, 1);
    selectCell(s, cell);
    // The window system may grant activation late or not at first, so it is asked for on each
    // turn. Shortcuts work only in the active window, and the N below would otherwise be lost.
    ASSERT_TRUE(waitUntil([&] {
        s.window()->activateWindow();
        QApplication::setActiveWindow(s.window());
        return QApplication::activeWindow() == s.window();
    }, 30000)) << "the window takes the keys";
    const int before = cell->currentImageIndex();
    // On the last slice there would be no next image, and the key would seem not to work.
    ASSERT_LT(before + 1, kCtSlices);
    QTest::keyClick(s.window(), Qt::Key_N);
    EXPECT_TRUE(waitUntil([&] { return cell->currentImageIndex() == before + 1 && rendered(cell, cell->seriesId()); }, 30000))
        << "N is Next image: " << before << " -> " << cell->currentImageIndex();

    // Alt with a right drag pans: the view moves, its scale stays.
    StackViewport* viewport = cell->renderViewport();
    const render::core::Camera start = *cameraOf(cell);
    // From the middle, with the target 40 right and 25 down, so both directions of the pan are
    // used.
    const QPoint from(viewport->width() / 2, viewport->height() / 2);
    const QPoint to = from + QPoint(40, 25);
    road::moveOn(viewport, from, Qt::NoButton, Qt::AltModifier);
    QTest::mousePress(viewport, Qt::RightButton, Qt::AltModifier, from);
    // Sent event by event, because the right button has to be reported as held on each move. Four
    // equal parts of (40, 25): the pointer passes (10, 6), (20, 13), (30, 19) and ends at the
    // target.
    for (int step = 1; step <= 4; ++step)
        road::moveOn(viewport, from + (to - from) * step / 4, Qt::RightButton, Qt::AltModifier);
    QTest::mouseRelease(viewport, Qt::RightButton, Qt::AltModifier, to);
    const render::core::Camera panned = *cameraOf(cell);
    // Tells a pan from a zoom: only the focal point may have moved.
    EXPECT_NEAR(panned.parallelScale, start.parallelScale, 1e-9);
    // The largest shift along one axis, so the check does not depend on how the slice lies in
    // space.
    double moved = 0.0;
    for (int a = 0; a < 3; ++a)
        moved = std::max(moved, std::abs(panned.focalPoint[size_t(a)] - start.focalPoint[size_t(a)]));
    EXPECT_GT(moved, 1.0) << "Alt + right drag pans";
    s.shot(QStringLiteral("shortcuts_restored"));
}

// Files under a folder, at any depth.
int filesUnder(const QString& folder)
{
    // Hidden files count too, since a leftover dotfile would be local data as well. A folder that
    // does not exist gives 0, which after the clear is as good as an empty one.
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// Rows of a table of the library file, read with the sqlite3 tool; -1 when it cannot be read.
int libraryRows(const QString& table)
{
    // A process of its own reads the file, past any cache in the program. The timeout lets it wait
    // up to ten seconds for a lock the program may hold at that moment.
    const road::ScriptOutput out = road::runTool(
        QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"),
                                    services::standalone::StandaloneDicomDatabase::instance().databasePath(),
                                    QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)});
    bool ok = false;
    const int rows = QString::fromUtf8(out.out).trimmed().toInt(&ok);
    // An unreadable table gives -1, never 0, so the checks for an empty table cannot pass because
    // the tool failed.
    return out.exitCode == 0 && ok ? rows : -1;
}

QStringList localDataFolders()
{
    // The folders are asked from the services, so they are the ones in use in this profile.
    // stepClearAllLocalData counts the files in them before and after.
    const auto& import = services::standalone::StandaloneDicomImportService::instance();
    return {import.managedDicomDir(), import.segmentationLabelmapDir(), import.aiSegmentationOutputDir(),
            data::dicom::cache::DiskCache::instance().cacheDirPath()};
}

// Clear all local data from the Storage section; the confirmation is answered yes.
void stepClearAllLocalData(Start& s)
{
    // Something has to be there to clear. With an empty library the zeros at the end would prove
    // nothing.
    for (const char* table : {"standalone_series", "standalone_instances"})
        ASSERT_GT(libraryRows(QString::fromLatin1(table)), 0) << table;
    int filesBefore = 0;
    for (const QString& folder : localDataFolders())
        filesBefore += filesUnder(folder);
    ASSERT_GT(filesBefore, 0);

    SettingsPage& page = openSettings(s);
    page.selectSection(3);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Found by its caption in the current language, and only if visible, so that a button of a
    // section not on show is not taken.
    QPushButton* clear = nullptr;
    for (QPushButton* button : page.findChildren<QPushButton*>())
        if (button->text() == uiText("settings.storage.clear") && button->isVisible())
            clear = button;
    ASSERT_NE(clear, nullptr);
    s.shot(QStringLiteral("storage_before_clear"));
    // Compared after the clear: the program must not have reported anything on the way. Older
    // messages of this start do not count against it.
    const qsizetype messagesBefore = s.answers.messages.size();
    clear->click();
    // The summary is refreshed last, once the clear has finished and the program was reset.
    ASSERT_TRUE(waitUntil([&] {
        const SettingsStorageSummaryData& shown = page.storageSummaryData();
        return shown.seriesCount == 0 && shown.instanceCount == 0 && shown.fileCount == 0;
    }, 120000)) << "the summary after the clear";
    EXPECT_EQ(s.answers.messages.size(), messagesBefore) << s.answers.messages.join(u'\n').toStdString();
    // More tables than were checked before the clear: measurements and segmentations hang on the
    // series and have to go with them.
    for (const char* table : {"standalone_studies", "standalone_series", "standalone_instances",
                              "standalone_measurements", "standalone_segmentations"})
        EXPECT_EQ(libraryRows(QString::fromLatin1(table)), 0) << table;
    for (const QString& folder : localDataFolders())
        EXPECT_EQ(filesUnder(folder), 0) << folder.toStdString();
    // The services keep their data in memory as well. Rows gone from the file but still held here
    // could be shown, or written back.
    EXPECT_TRUE(services::MeasurementService::instance().data().records.isEmpty());
    EXPECT_TRUE(services::SegmentationService::instance().segmentations().isEmpty());
    s.shot(QStringLiteral("storage_cleared"));
    closeSettings(s);
    EXPECT_TRUE(velmora::test::shownSeries(s.left()).isEmpty());
    EXPECT_TRUE(waitUntil([&] { return s.left().emptyStateWidget()->isVisible(); }, 10000)) << "the empty-library picture";
    // The cells are empty as at a first start: no image and no overlay text.
    for (int row = 1; row <= 2; ++row)
        for (int column = 1; column <= 2; ++column) {
            StackViewportWidget* cell = s.cell(row, column);
            ASSERT_NE(cell, nullptr);
            EXPECT_TRUE(cell->seriesId().isEmpty());
            // A label may exist as long as it is hidden or blank, so the check is about what a
            // user would still see.
            for (QLabel* label : cell->findChildren<QLabel*>())
                EXPECT_TRUE(!label->isVisible() || label->text().isEmpty())
                    << "cell " << row << "," << column << ": " << label->text().toStdString();
        }
    s.shot(QStringLiteral("cleared_empty_library"));
}

// ---- the start itself -----------------------------------------------------------------------------

void runStart(const QString& profile, const std::function<void(Start&)>& road)
{
    // Comes before the first QSettings() below, because the file that one opens depends on the
    // application's organisation and name.
    app::setUpApplication(*qApp);
    QDir().mkpath(workFolder(profile));
    // Also installs the dialog answers, through its Answers member, before the launcher can ask
    // anything. It outlives the launcher, so the callbacks stay valid until the program has ended.
    Start s;
    s.profile = profile;
    ASSERT_TRUE(s.server.listen());
    // Stored before the launcher begins, since the start event is sent early. Otherwise it would
    // go to another address and the count at the end would be wrong.
    QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), s.server.baseUrl() + QStringLiteral("/track"));
    QSettings().sync();
    int exitCode = -1;
    // The steps run while the launcher's event loop is alive. `road` is both the namespace and the
    // parameter here: in front of :: only the namespace is considered, while road(s) calls the
    // function passed in.
    EXPECT_TRUE(road::runRoadInLauncher(QStringLiteral("mpr"), [&](StandaloneBrowserWindow&) { road(s); }, &exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(road::mainWindow(), nullptr) << "the window went with the controller";
    // Checked after the launcher has ended, so an event sent late or at closing would be counted
    // too.
    EXPECT_EQ(s.server.requests().size(), 1) << "exactly one start event";
}

// The order is part of the road: the import fills the library, the grid step puts the CT in cell
// (1, 1), the measurements and the segmentation are drawn on it, and the exports use both. The
// results reach the second start through expected.json.
void firstStart(const QString& profile)
{
    runStart(profile, [&](Start& s) {
        QJsonObject expected;
        // A failed ASSERT leaves only the step it stands in. Without asking after each step, the
        // next would run on a window in an unknown state.
        const auto stop = [&] { return ::testing::Test::HasFatalFailure(); };
        stepEmptyLibrary(s);
        if (stop())
            return;
        stepImport(s);
        if (stop())
            return;
        stepStackGrid(s);
        if (stop())
            return;
        stepMeasurements(s, expected);
        if (stop())
            return;
        stepMprAnd3D(s);
        if (stop())
            return;
        stepSegmentation(s, expected);
        if (stop())
            return;
        stepExports(s);
        if (stop())
            return;
        stepLanguageAndShortcuts(s);
        if (stop())
            return;
        expected.insert("gridRows", 2);
        expected.insert("gridColumns", 2);
        // Reached only when the steps before it had no fatal failure. The second start refuses to
        // run without this file.
        writeJson(QDir(profile).filePath(QStringLiteral("expected.json")), expected);
        s.shot(QStringLiteral("before_quit"));
    });
}

// Compares the restored program with expected.json first and changes things only afterwards. The
// deletion and the clearing come last, because they take away what the earlier checks look at.
void secondStart(const QString& profile)
{
    const QJsonObject expected = readJson(QDir(profile).filePath(QStringLiteral("expected.json")));
    ASSERT_FALSE(expected.isEmpty());
    runStart(profile, [&](Start& s) {
        ASSERT_TRUE(waitUntil([&] { return s.window() && s.window()->isVisible(); }, 60000));
        const QString ctUid = librarySeries(kCt).seriesInstanceUid;
        // The grid and the series in it.
        const bool restored = waitUntil([&] { return s.cell(2, 2) != nullptr && rendered(s.cell(1, 1), ctUid); }, 120000);
        // Taken before the assertion, so there is a picture to look at when the grid did not come
        // back.
        s.shot(QStringLiteral("restarted_grid"));
        ASSERT_TRUE(restored) << "the 2 x 2 grid with the CT in cell (1, 1)";
        // No third row and no third column: the grid is 2 x 2 and not merely at least that large.
        EXPECT_EQ(s.cell(3, 1), nullptr);
        EXPECT_EQ(s.cell(1, 3), nullptr);
        // The measurements, with their values.
        const auto records = services::MeasurementService::instance().data().records;
        const QJsonArray stored = expected.value("measurements").toArray();
        // Fatal, as the loop below uses one index for both lists. The order must have survived as
        // well, since entry is compared with entry.
        ASSERT_EQ(records.size(), stored.size());
        for (int i = 0; i < records.size(); ++i) {
            const QJsonObject want = stored.at(i).toObject();
            const auto& stat = records[i].annotationData.cachedStat;
            EXPECT_EQ(records[i].id, want.value("id").toString());
            EXPECT_EQ(records[i].annotationData.toolName, want.value("tool").toString());
            // Nearly bit for bit: the values were stored, not measured again. An absent value is
            // -1 on both sides.
            EXPECT_DOUBLE_EQ(stat.length.value_or(-1), want.value("length").toDouble());
            EXPECT_DOUBLE_EQ(stat.angle.value_or(-1), want.value("angle").toDouble());
            EXPECT_DOUBLE_EQ(stat.mean.value_or(-1), want.value("mean").toDouble());
            EXPECT_DOUBLE_EQ(stat.area.value_or(-1), want.value("area").toDouble());
        }
        // The note, on the CT shown in the selected cell.
        selectCell(s, s.cell(1, 1));
        s.right().selectTab(StandaloneRightPanel::kInfoTab);
        QCoreApplication::processEvents();
        // The panel may show the note in a label or in an edit field. Either one is accepted.
        bool noteShown = false;
        for (QLabel* label : s.right().infoPanelView()->findChildren<QLabel*>())
            noteShown = noteShown || label->text().contains(expected.value("note").toString());
        for (QTextEdit* edit : s.right().infoPanelView()->findChildren<QTextEdit*>())
            noteShown = noteShown || edit->toPlainText().contains(expected.value("note").toString());
        EXPECT_TRUE(noteShown) << "the note on the CT";
        s.shot(QStringLiteral("restarted"));

        // The segmentation: listed, and applied it brings back exactly the painted voxels.
        const QJsonObject segmentation = expected.value("segmentation").toObject();
        const QString id = segmentation.value("id").toString();
        auto& service = services::SegmentationService::instance();
        QStringList ids;
        for (const auto& entity : service.segmentations())
            ids.append(entity.segmentationId);
        // Both segmentations have to be listed, the painted one and the one from the
        // TotalSegmentator folder.
        EXPECT_TRUE(ids.contains(id));
        EXPECT_TRUE(ids.contains(expected.value("importedSegmentation").toString()));
        StandaloneRightPanelTabs* tabs = s.right().tabs();
        QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(StandaloneRightPanel::kSegmentationTab).center());
        StandaloneSegmentationPanelView* panel = s.right().segmentationPanelView();
        // The button's place is computed from the row, which therefore has to exist.
        ASSERT_GE(panel->cardRow(id), 0);
        road::click(panel->cardList()->viewport(), actionRect(panel, id, SegmentationHitAction::ApplySegmentation).center());
        // -1 turns into a count once applying has loaded the map. Comparing earlier would compare
        // with a map that is not there yet.
        ASSERT_TRUE(waitUntil([&] { return paintedVoxels(id) >= 0; }, 120000));
        EXPECT_EQ(paintedVoxels(id), segmentation.value("painted").toInteger());
        // The count alone would accept the same number of voxels elsewhere; the hash does not.
        EXPECT_EQ(QString::fromLatin1(voxelHash(id)), segmentation.value("hash").toString());
        ASSERT_TRUE(waitUntil([&] { return s.cell(1, 1)->renderViewport()->hasLabelmapOverlayActor(id); }, 30000));
        s.shot(QStringLiteral("segmentation_restored"));
        stepLanguageAndShortcutsRestored(s);
        if (::testing::Test::HasFatalFailure())
            return;

        // Delete the MR series with its own button.
        const auto mr = librarySeries(kMr);
        ASSERT_FALSE(mr.seriesInstanceUid.isEmpty());
        // Collected before the deletion: afterwards the library no longer knows the series, and
        // there would be no paths to check.
        QStringList mrFiles;
        for (const QString& imageId : mr.imageIds)
            mrFiles.append(data::dicom::wadouri::parseImageId(imageId).filePath);
        road::deleteSeriesByItsButton(s.left(), kMr);
        ASSERT_TRUE(waitUntil([&] { return !road::seriesRow(s.left(), kMr).isValid(); }, 60000));
        EXPECT_TRUE(librarySeries(kMr).seriesInstanceUid.isEmpty());
        for (const QString& file : mrFiles)
            EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
        // Same study, other series: the deletion must not take the CT with it.
        EXPECT_TRUE(road::seriesRow(s.left(), kCt).isValid());
        s.shot(QStringLiteral("mr_deleted"));
        // Background saves are let finish first. One that ended during the clearing could write a
        // file into a folder just emptied.
        ASSERT_TRUE(waitUntil(watchersSettled, 60000));
        stepClearAllLocalData(s);
        ASSERT_TRUE(waitUntil(watchersSettled, 60000));
    });
}

// Shows that the clearing lasted: the second start checked the running program, this one a program
// that has only the files to go by. The chosen language is a setting, not local data, and has to
// survive.
void thirdStart(const QString& profile)
{
    runStart(profile, [&](Start& s) {
        ASSERT_TRUE(waitUntil([&] { return s.window() && s.window()->isVisible(); }, 60000));
        // The cleared library starts empty, in the language chosen before.
        EXPECT_TRUE(waitUntil([&] { return s.left().emptyStateWidget()->isVisible(); }, 60000)) << "the empty-library picture";
        EXPECT_TRUE(velmora::test::shownSeries(s.left()).isEmpty());
        EXPECT_TRUE(services::standalone::StandaloneDicomDatabase::instance().loadStudyDisplaySetGroups().isEmpty());
        EXPECT_EQ(libraryRows(QStringLiteral("standalone_instances")), 0);
        EXPECT_EQ(services::LanguageService::instance().activeLanguage(), kRoadLanguage);
        s.shot(QStringLiteral("third_start_empty"));
    });
}

// ---- the parent --------------------------------------------------------------------------------------

struct ChildRun {
    // Stays -1 unless the child ended by itself, so a crash or a kill cannot be taken for an exit
    // code of 0.
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Traces a trivial command. Having strace installed is not enough, as a container or the kernel's
// settings can forbid tracing, and a program that does not start counts as a failure here too.
bool straceWorks()
{
    QProcess probe;
    probe.start(QStringLiteral("strace"), {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"),
                                          QStringLiteral("/dev/null"), QStringLiteral("true")});
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

// The first process whose parent is `parent`, or 0.
qint64 childProcessOf(qint64 parent)
{
    // Goes through the numbered folders of /proc. Processes may end meanwhile, so one whose stat
    // file cannot be opened is passed over.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
        const QByteArray line = stat.readAll();
        // After the last ')' and the blank, the first field is the state and the second the
        // parent. "4242 (my app) S 4200 1" leaves "S 4200 1", so the parent is 4200.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
            return pid;
    }
    return 0;
}

// Each thread of the process: its name, state and the kernel function it sleeps in.
QByteArray threadStatesOf(qint64 pid)
{
    QByteArray states = "\n---- threads of the start that never ended ----\n";
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A thread can end between the listing and the reading, and some of these files need
        // rights. A "?" then stands in the report instead of breaking it off.
        const auto read = [&](const char* name) {
            QFile file(tasks + QLatin1Char('/') + tid + QLatin1Char('/') + QLatin1String(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("?");
        };
        const QByteArray stat = read("stat");
        // The state is the single letter after the name's closing bracket, found as in
        // childProcessOf.
        states += tid.toUtf8() + ' ' + read("comm") + " state " + stat.mid(stat.lastIndexOf(')') + 2, 1)
                  + " waits in " + read("wchan") + '\n';
    }
    return states;
}

// Runs this same test program again, with only the child test selected and with an environment
// that keeps the program's folders inside the profile. With a trace log given, it runs under
// strace. A child still running after nine minutes is asked for its stacks and then killed, so a
// hang ends as a failed run with a report.
ChildRun runChild(const QString& profile, int phase, const QString& traceLog)
{
    // Starts from the parent's environment, so what is not to reach the child has to be removed or
    // replaced one by one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kProfileVariable), profile);
    env.insert(QString::fromLatin1(kPhaseVariable), QString::number(phase));
    env.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    env.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
    // A platform forced on the parent, such as an offscreen one, is not passed on to the child.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    // Screenshots go where the test's own would, not into the temporary folder the program is given
    // (which must be left empty).
    if (env.value(QStringLiteral("VELMORA_TEST_SCREENSHOTS")).isEmpty())
        env.insert(QStringLiteral("VELMORA_TEST_SCREENSHOTS"), QDir::temp().filePath(QStringLiteral("velmora-screenshots")));
    // The program's own folders: every location Qt derives lies in the profile.
    const QString root = QDir(profile).filePath(QStringLiteral("user"));
    // Qt derives its settings, data, cache, runtime and temporary locations from these variables.
    // One left out would point back to the real user's folder, and the trace would report the
    // writes there.
    for (const auto& [variable, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                            {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                                            {"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", "tmp"}}) {
        const QString path = QDir(root).filePath(QString::fromLatin1(folder));
        // The folders are created here because a runtime or temporary folder that does not exist
        // would make the programs using it fall back to another place.
        QDir().mkpath(path);
        env.insert(QString::fromLatin1(variable), path);
    }
    // The runtime folder has to be open to its owner alone. The XDG rules demand it, and Qt warns
    // about other permissions.
    QFile::setPermissions(QDir(root).filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("VELMORA_TEST_REAL_PROFILE"), QStringLiteral("1"));
    // Mesa then renders on the processor, so the pictures do not hang on the graphics card of the
    // machine.
    env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    QProcess process;
    process.setProcessEnvironment(env);
    // tracedWrites is given the same folder to complete relative paths with, so the two must stay
    // the same.
    process.setWorkingDirectory(profile);
    // The child test is marked DISABLED so that an ordinary run of all tests leaves it out. Here
    // it has to be allowed explicitly, next to the filter that picks it.
    QStringList arguments{QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
                          QStringLiteral("--gtest_filter=UserRoadChild.DISABLED_Start")};
    QString program = arguments.takeFirst();
    if (!traceLog.isEmpty()) {
        // Under strace the test program turns from the command into the first argument after the
        // "--".
        arguments.prepend(program);
        // Follows child processes and threads (-f) and prints the path behind each descriptor
        // (-y), which tracedWrites needs for relative names. Only successful calls are logged, so
        // a refused attempt is no write. A call added to this list must also fit the pattern
        // tracedWrites reads.
        arguments = QStringList{QStringLiteral("-f"), QStringLiteral("--seccomp-bpf"), QStringLiteral("-y"),
                                QStringLiteral("-qq"), QStringLiteral("-e"), QStringLiteral("signal=none"),
                                QStringLiteral("-e"), QStringLiteral("status=successful"), QStringLiteral("-e"),
                                QStringLiteral("trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,"
                                               "unlink,unlinkat,rmdir,link,linkat,symlink,symlinkat,truncate"),
                                QStringLiteral("-o"), traceLog, QStringLiteral("--")}
                    + arguments;
        program = QStringLiteral("strace");
    }
    process.start(program, arguments);
    ChildRun run;
    // Filled only for a start that was given up, and added to the end of its error output.
    QByteArray gaveUp;
    if (!process.waitForFinished(540000)) {
        // A start that never ends: what each of its threads waits in, and the main thread's stack,
        // before it goes. Under strace the program is strace's child.
        const qint64 started = process.processId();
        // Signals have to reach the program itself. Under strace the process started here is
        // strace, and the program is its child.
        const qint64 app = traceLog.isEmpty() ? started : childProcessOf(started);
        // No such child means there is nothing left to question, and only strace is ended.
        if (app > 0) {
            // The thread states are read before the signal disturbs them. The SIGUSR1 then goes to
            // the thread whose id equals the process id, which is the main thread, so the handler
            // prints that thread's stack and no other's.
            gaveUp = threadStatesOf(app);
            ::syscall(SYS_tgkill, pid_t(app), pid_t(app), SIGUSR1);
            // Until the stack has been written: no more of it for two seconds.
            process.setReadChannel(QProcess::StandardError);
            // At most 20 seconds in all, and less when nothing arrives for two. The stack comes in
            // pieces, so the first output is not the end of it.
            QDeadlineTimer printed(20000);
            while (!printed.hasExpired() && process.waitForReadyRead(2000)) {
            }
            process.setReadChannel(QProcess::StandardOutput);
            ::kill(pid_t(app), SIGKILL);
        }
        // Ends strace, or the program itself if it is still there. Waiting afterwards lets the
        // remaining output be read below.
        process.kill();
        process.waitForFinished();
    }
    // An exit after a signal carries no useful code, so it becomes -1 and fails the comparison
    // with 0.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError() + gaveUp;
    return run;
}

// The paths a traced run wrote to (created, opened for writing, renamed, removed) outside the
// allowed folders.
struct TracedWrites {
    int count = 0;       // every write seen, inside the allowed folders or not
    QStringList outside; // "call path" of each write elsewhere
};

// Each path in a logged call counts as a write of its own: a rename names two, and both must lie
// in the allowed folders. Relative paths are completed first, from the descriptor's folder or else
// from `cwd`.
TracedWrites tracedWrites(const QString& traceLog, const QString& cwd, const QStringList& allowed)
{
    TracedWrites writes;
    QFile file(traceLog);
    // Without a log the count stays 0, and the caller's demand for more than 10 writes fails, so a
    // missing trace does not look like a good one.
    if (!file.open(QIODevice::ReadOnly))
        return writes;
    // Takes apart a line such as 4242 openat(AT_FDCWD</p>, "user/a", O_WRONLY|O_CREAT, 0600) = 5:
    // the call's name, its arguments and the result. Lines of any other form are skipped.
    static const QRegularExpression call(QStringLiteral(R"re(^\d+\s+(\w+)\((.*)\)\s+=\s+(\S+)(.*)$)re"));
    // Finds a quoted path together with the descriptor in front of it, if there is one. In the
    // line above, the second group is /p and the third is user/a. Escaped quotes inside a name do
    // not end it.
    static const QRegularExpression quoted(QStringLiteral(R"re((?:(AT_FDCWD|\d+)<([^>]*)>,\s*)?"((?:[^"\\]|\\.)*)")re"));
    const auto isAllowed = [&](const QString& path) {
        // Cleaned first, so that "/p/user/../../etc" is judged as /etc. The slash after the prefix
        // matters too: with /tmp/a allowed, /tmp/ab is still outside.
        const QString clean = QDir::cleanPath(path);
        for (const QString& prefix : allowed)
            if (clean == prefix || clean.startsWith(prefix + QLatin1Char('/')))
                return true;
        return false;
    };
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const QRegularExpressionMatch m = call.match(line);
        if (!m.hasMatch())
            continue;
        const QString name = m.captured(1);
        const QString args = m.captured(2);
        // An open that neither writes nor creates is only a read, and reading outside the profile
        // is allowed: libraries, fonts and system files come from there. The other traced calls
        // change something by their nature.
        if (name == QLatin1String("open") || name == QLatin1String("openat")) {
            if (!args.contains(QLatin1String("O_WRONLY")) && !args.contains(QLatin1String("O_RDWR"))
                && !args.contains(QLatin1String("O_CREAT")))
                continue;
        }
        auto it = quoted.globalMatch(args);
        while (it.hasNext()) {
            const QRegularExpressionMatch q = it.next();
            QString path = q.captured(3);
            // "user/a" with descriptor folder /p becomes /p/user/a. With no folder known, it is
            // completed from the child's working directory.
            if (!path.startsWith(QLatin1Char('/')))
                path = (q.captured(2).isEmpty() ? cwd : q.captured(2)) + QLatin1Char('/') + path;
            ++writes.count;
            if (!isAllowed(path))
                writes.outside.append(name + QLatin1Char(' ') + path);
        }
    }
    // A file opened many times is listed once. The count keeps the repeats, as it only shows that
    // the trace saw enough.
    writes.outside.removeDuplicates();
    return writes;
}

} // namespace

// One start of the program; run by UserRoad below as a child process per start.
TEST(UserRoadChild, DISABLED_Start)
{
    // The parent asks for the main thread's stack when it gives up on this start.
    std::signal(SIGUSR1, [](int) {
        // Static, so the handler needs no memory for it, and written with write(): a signal may
        // arrive in the middle of an allocation or a print, where the usual output functions must
        // not be called.
        static const char header[] = "\n---- the main thread when the parent gave up ----\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, header, sizeof header - 1);
        // Declared weak, so its address is null in a build without the sanitizer runtime. Then the
        // plain backtrace below is used.
        if (__sanitizer_print_stack_trace != nullptr) {
            __sanitizer_print_stack_trace();
        } else {
            // At most 64 frames on the handler's own stack. backtrace_symbols_fd writes straight
            // to the descriptor and does not allocate the strings as backtrace_symbols would.
            void* frames[64];
            backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
        }
    });
    const QString profile = qEnvironmentVariable(kProfileVariable);
    ASSERT_FALSE(profile.isEmpty());
    const QList<std::function<void(const QString&)>> starts{firstStart, secondStart, thirdStart};
    // 0 when the variable is missing or no number, which the range check below refuses.
    const int phase = qEnvironmentVariableIntValue(kPhaseVariable);
    ASSERT_TRUE(phase >= 1 && phase <= starts.size());
    // Starts count from 1 and the list from 0: start 1 is starts[0].
    starts.at(phase - 1)(profile);
}

// Writes the input, runs the three starts one after the other on the same profile, and judges each
// from outside: its exit code, its output and the files it wrote. Only the profile folder carries
// anything from one start to the next.
TEST(UserRoad, EveryRoadThroughTheRealProgram)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Normally the profile is deleted with the test. With VELMORA_E2E_KEEP_PROFILE set, it and the
    // trace logs stay for a look.
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("VELMORA_E2E_KEEP_PROFILE"));
    // With links resolved, because the paths in the trace are compared by prefix. If the temporary
    // folder were reached through a link, writes into the profile could seem to lie outside it.
    const QString profile = QFileInfo(dir.path()).canonicalFilePath();
    writeInput(inputFolder(profile));
    const auto before = fingerprints(inputFolder(profile));
    // The series without the transfer syntaxes make 28 files, and three uncompressed syntaxes, the
    // text file and the malformed one bring it to 33 at least. Fewer means the input was not
    // written.
    ASSERT_GT(before.size(), 30);
    const bool trace = straceWorks();
    if (!trace)
        std::fprintf(stderr, "strace cannot trace here: writes outside the profile are not checked\n");
    // The tests' font cache is the test set-up's, not the program's: its first reader fills it.
    const QStringList allowed{profile, QFileInfo(velmora::test::gl::screenshotDir()).canonicalFilePath(),
                              QDir::cleanPath(velmora::test::fontCacheDir()), QStringLiteral("/dev"), QStringLiteral("/proc")};
    // In this order only: the second start needs the library and expected.json of the first, and
    // the third needs the library cleared by the second.
    for (int phase = 1; phase <= 3; ++phase) {
        SCOPED_TRACE(phase);
        const QString log = trace ? QDir(dir.path()).filePath(QStringLiteral("trace-%1.log").arg(phase)) : QString();
        const ChildRun run = runChild(profile, phase, log);
        // The whole output beside the screenshots, for a look after a failure.
        QFile keep(QDir(velmora::test::gl::screenshotDir()).filePath(QStringLiteral("road_start_%1.log").arg(phase)));
        // Written before the checks, so the full output is there when one of them fails and prints
        // only its last part.
        if (keep.open(QIODevice::WriteOnly))
            keep.write(run.output + "\n---- standard error ----\n" + run.errors);
        keep.close();
        EXPECT_EQ(run.exitCode, 0) << run.output.right(8000).toStdString() << run.errors.right(4000).toStdString();
        // Looks for one passed test by name of the count: a filter that matches nothing also ends
        // with exit code 0, and the child would then have checked nothing.
        EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.right(8000).toStdString();
        // Searched for in the text as well, since a "runtime error" report does not by default
        // stop the program or change its exit code.
        for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
            EXPECT_FALSE(run.errors.contains(report) || run.output.contains(report))
                << report << "\n" << run.errors.right(8000).toStdString();
        if (trace) {
            const TracedWrites writes = tracedWrites(log, profile, allowed);
            // The library alone causes more than ten writes. A lower number would mean that the
            // trace missed the program, and an empty list of outside writes would then say
            // nothing.
            EXPECT_GT(writes.count, 10) << "the trace saw the library being written";
            EXPECT_TRUE(writes.outside.isEmpty()) << writes.outside.join(QLatin1Char('\n')).toStdString();
            if (qEnvironmentVariableIsEmpty("VELMORA_E2E_KEEP_PROFILE"))
                QFile::remove(log);
        }
        // The next start builds on what this one left behind, so going on would only add failures
        // that follow from the first.
        if (HasFailure())
            return;
    }
    // Compared once, after all three starts, so it covers the import as well as the deletion and
    // the clearing: these may remove the managed copies but not the files the user imported from.
    EXPECT_EQ(fingerprints(inputFolder(profile)), before) << "the imported files are unchanged";
    // Nothing left in the temporary folder the program was given.
    EXPECT_TRUE(QDir(QDir(profile).filePath(QStringLiteral("user/tmp"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}
