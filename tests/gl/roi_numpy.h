#pragma once

// Pixel statistics of a region computed by numpy (Debian's python3) over the voxels whose centres
// lie inside the shape in its own plane, from values the test wrote or pydicom reads from the
// files: never from the viewport's own reading. And an MPR plane shown through chosen voxel centres.

#include "annotation_gl_support.h"
#include "support/pydicom_suv.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace velmora::test::annotationgl {

// Counts the voxels whose centres lie inside the shape in its own plane (and, for MPR planes,
// within half a slice of it) and gives count, mean, population deviation, minimum, maximum; for
// each of a list of jobs, so that one interpreter start serves a whole table of cases.
inline const char* kNumpyScript = R"PY(
import json, sys
import numpy as np

def stats(d):
    pts, vals = [], []
    for s in d["slices"]:
        if "file" in s:
            import pydicom
            ds = pydicom.dcmread(s["file"])
            v = ds.pixel_array.astype(np.float64) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
            if s.get("suvSeries"):
                v = v * suv_bw_factor(s["suvSeries"])
        else:
            v = np.array(s["values"], dtype=np.float64)
        rows, cols = v.shape
        rc = np.array(s["iop"][0:3]); cc = np.array(s["iop"][3:6])
        jj, ii = np.mgrid[0:rows, 0:cols]
        p = (np.array(s["position"])[None, None, :] + ii[..., None] * s["spacing"][1] * rc
             + jj[..., None] * s["spacing"][0] * cc)
        pts.append(p.reshape(-1, 3)); vals.append(v.reshape(-1))
    pts = np.concatenate(pts); vals = np.concatenate(vals)
    sh = d["shape"]
    rel = pts - np.array(sh["centre"])
    x = rel @ np.array(sh["right"]); y = rel @ np.array(sh["down"]); z = rel @ np.array(sh["normal"])
    slab = np.abs(z) <= sh["halfSlice"]
    k = sh["kind"]
    if k == "circle":
        m = x * x + y * y <= sh["r"] ** 2
    elif k == "ellipse":
        m = (x / sh["a"]) ** 2 + (y / sh["b"]) ** 2 <= 1.0
    elif k == "rect":
        m = (np.abs(x) <= sh["a"]) & (np.abs(y) <= sh["b"])
    else:
        m = np.zeros(len(vals), dtype=bool)
        m[np.argmin(np.einsum("ij,ij->i", rel, rel))] = True
    m &= slab & ~np.isnan(vals)
    sel = vals[m]
    out = {"count": int(sel.size)}
    if sel.size:
        out.update(mean=float(sel.mean()), std=float(sel.std()), min=float(sel.min()), max=float(sel.max()))
    return out

# Serves the test program for its life: a line naming a file of jobs gets one line of their
# statistics; "import <modules>" gets "ok" when they import. The interpreter ends with its input.
for line in sys.stdin:
    line = line.rstrip("\n")
    try:
        if line.startswith("import "):
            exec(line)
            print("ok", flush=True)
        else:
            print(json.dumps([stats(job) for job in json.load(open(line))]), flush=True)
    except Exception as e:
        print(json.dumps({"error": repr(e)}), flush=True)
)PY";

// Debian's interpreter, which has python3-numpy; another one may be first on PATH.
inline QString python()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

// One interpreter answers every question of the program, started at the first: each start of
// python3 with numpy costs about a second. Never deleted: it ends when this process closes its input.
class NumpyInterpreter {
public:
    static NumpyInterpreter& instance()
    {
        static auto* interpreter = new NumpyInterpreter;
        return *interpreter;
    }

    // Sends one line and gives the one line answered; empty when the interpreter is gone (which
    // fails the test unless only asked whether modules import).
    QByteArray ask(const QByteArray& line, bool quiet = false)
    {
        if (process.state() != QProcess::Running && !start())
            return {};
        process.write(line + '\n');
        QByteArray answer;
        while (!answer.endsWith('\n')) {
            if (!process.canReadLine() && !process.waitForReadyRead(120000))
                break;
            answer += process.readLine();
        }
        if (!answer.endsWith('\n')) {
            if (!quiet)
                ADD_FAILURE() << "python3 gave no answer: " << process.readAllStandardError().toStdString();
            process.kill();
            process.waitForFinished(5000);
            return {};
        }
        return answer.trimmed();
    }

private:
    bool start()
    {
        process.start(python(), {QStringLiteral("-c"),
                                 QString::fromUtf8(QByteArray(velmora::test::kPydicomSuvFactor) + kNumpyScript)});
        return process.waitForStarted(30000);
    }

    QProcess process;
};

// Whether Debian's python3 imports the modules of the statement `imports` ("import numpy").
inline bool pythonImports(const QString& imports)
{
    return NumpyInterpreter::instance().ask(imports.toUtf8(), true) == "ok";
}

inline bool numpyAvailable()
{
    static const bool available = pythonImports(QStringLiteral("import numpy"));
    return available;
}

struct Shape {
    QString kind; // "circle", "ellipse", "rect" or "point"
    Vec3 centre{};
    Vec3 right{};
    Vec3 down{};
    Vec3 normal{};
    double a = 0.0; // radius, right semi-axis or half width, mm
    double b = 0.0; // down semi-axis or half height, mm
    double halfSlice = 1e9;
};

struct NumpyStats {
    int count = 0;
    double mean = 0, std = 0, min = 0, max = 0;
};

namespace shapemath {
inline Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec3 unit(const Vec3& v)
{
    const double length = std::sqrt(dot(v, v));
    return {v[0] / length, v[1] / length, v[2] / length};
}
inline Vec3 halfway(const Vec3& p, const Vec3& q) { return {(p[0] + q[0]) / 2.0, (p[1] + q[1]) / 2.0, (p[2] + q[2]) / 2.0}; }
} // namespace shapemath

// The shape the stored world points of a region span: the ellipse's axes end at its handles,
// the rectangle's sides run from corner 0 to corners 1 and 2, the circle's radius to handle 1.
inline Shape spannedShape(const QString& kind, const QList<Vec3>& h, const Vec3& planeNormal)
{
    using namespace shapemath;
    Shape shape;
    shape.kind = kind;
    auto half = [](const Vec3& p, const Vec3& q) { return std::sqrt(dot(minus(q, p), minus(q, p))) / 2.0; };
    if (kind == QStringLiteral("ellipse")) {
        shape.centre = halfway(h[2], h[3]);
        shape.right = unit(minus(h[3], h[2]));
        shape.down = unit(minus(h[1], h[0]));
        shape.a = half(h[2], h[3]);
        shape.b = half(h[0], h[1]);
    } else if (kind == QStringLiteral("rect")) {
        shape.centre = halfway(h[0], h[3]);
        shape.right = unit(minus(h[1], h[0]));
        shape.down = unit(minus(h[2], h[0]));
        shape.a = half(h[0], h[1]);
        shape.b = half(h[0], h[2]);
    } else {
        shape.centre = h[0];
        shape.right = unit(minus(h[1], h[0]));
        shape.a = shape.b = 2.0 * half(h[0], h[1]);
    }
    if (kind == QStringLiteral("circle"))
        shape.down = unit(cross(planeNormal, shape.right)); // any frame of the image's plane
    shape.normal = cross(shape.right, shape.down);
    return shape;
}

inline double shapeArea(const Shape& shape)
{
    if (shape.kind == QStringLiteral("rect"))
        return 4.0 * shape.a * shape.b;
    return std::numbers::pi * shape.a * shape.b;
}

// One slice for the script: its geometry, and either its values (NaN written as null, which
// numpy reads back as NaN) or, with `file` set, the file pydicom reads them from.
inline QJsonObject sliceInput(const std::array<double, 6>& iop, const std::array<double, 2>& spacing, const Vec3& p)
{
    return QJsonObject{{"iop", QJsonArray{iop[0], iop[1], iop[2], iop[3], iop[4], iop[5]}},
                       {"spacing", QJsonArray{spacing[0], spacing[1]}},
                       {"position", QJsonArray{p[0], p[1], p[2]}}};
}

inline QJsonObject sliceOf(const DicomFile& file)
{
    QJsonArray rows;
    for (int r = 0; r < file.rows; ++r) {
        QJsonArray row;
        for (int c = 0; c < file.columns; ++c)
            row.append(file.modalityValueAt(0, r, c));
        rows.append(row);
    }
    QJsonObject slice = sliceInput(*file.imageOrientationPatient,
                                   file.pixelSpacing.value_or(std::array<double, 2>{1.0, 1.0}), file.framePositions[0]);
    slice.insert("values", rows);
    return slice;
}

// One job for numpyStatsOf: the slices (see sliceInput) and the shape over them.
inline QJsonObject numpyJob(const QJsonArray& slices, const Shape& shape)
{
    auto vec = [](const Vec3& v) { return QJsonArray{v[0], v[1], v[2]}; };
    const QJsonObject jsonShape{{"kind", shape.kind},       {"centre", vec(shape.centre)}, {"right", vec(shape.right)},
                                {"down", vec(shape.down)},  {"normal", vec(shape.normal)}, {"r", shape.a},
                                {"a", shape.a},             {"b", shape.b},                {"halfSlice", shape.halfSlice}};
    return QJsonObject{{"slices", slices}, {"shape", jsonShape}};
}

inline QJsonObject numpyJob(const std::vector<DicomFile>& files, const Shape& shape)
{
    QJsonArray slices;
    for (const DicomFile& file : files)
        slices.append(sliceOf(file));
    return numpyJob(slices, shape);
}

// The statistics of every job, in order, from one question to the interpreter; empty when it failed.
inline std::vector<NumpyStats> numpyStatsOf(const QString& folder, const QJsonArray& jobs)
{
    const QString input = folder + QStringLiteral("/numpy-input.json");
    QFile in(input);
    if (!in.open(QIODevice::WriteOnly))
        return {};
    in.write(QJsonDocument(jobs).toJson(QJsonDocument::Compact));
    in.close();
    const QByteArray answer = NumpyInterpreter::instance().ask(input.toUtf8());
    if (!answer.startsWith('[')) {
        ADD_FAILURE() << "numpy failed: " << answer.toStdString();
        return {};
    }
    const QJsonArray out = QJsonDocument::fromJson(answer).array();
    if (out.size() != jobs.size()) {
        ADD_FAILURE() << "numpy gave " << out.size() << " results for " << jobs.size() << " jobs";
        return {};
    }
    std::vector<NumpyStats> all;
    for (const QJsonValue& value : out) {
        const QJsonObject o = value.toObject();
        NumpyStats stats;
        stats.count = o.value("count").toInt();
        stats.mean = o.value("mean").toDouble();
        stats.std = o.value("std").toDouble();
        stats.min = o.value("min").toDouble();
        stats.max = o.value("max").toDouble();
        all.push_back(stats);
    }
    return all;
}

inline std::optional<NumpyStats> numpyStats(const QString& folder, const QJsonArray& slices, const Shape& shape)
{
    const std::vector<NumpyStats> all = numpyStatsOf(folder, QJsonArray{numpyJob(slices, shape)});
    if (all.empty())
        return std::nullopt;
    return all.front();
}

inline std::optional<NumpyStats> numpyStats(const QString& folder, const std::vector<DicomFile>& files, const Shape& shape)
{
    const std::vector<NumpyStats> all = numpyStatsOf(folder, QJsonArray{numpyJob(files, shape)});
    if (all.empty())
        return std::nullopt;
    return all.front();
}

inline bool pydicomAvailable()
{
    static const bool available = pythonImports(QStringLiteral("import numpy, pydicom"));
    return available;
}

// Shows the volume on an MPR plane of the given orientation through `point` (a voxel centre, so
// the plane passes through a layer of them); false when the view never gets image data.
inline bool showPlaneThrough(VolumeViewport& mpr, const QString& volumeId, ::render::cache::VolumeOrientation plane,
                             const Vec3& point)
{
    mpr.setOrientation(plane);
    mpr.setVolumes({::render::cache::VolumeInput{volumeId}});
    if (!velmora::test::waitUntil([&] { return mpr.getImageData().has_value(); }, 20000))
        return false;
    auto camera = *mpr.getCamera();
    for (int r = 0; r < 3; ++r) {
        camera.focalPoint[r] = point[r];
        camera.position[r] = point[r] + camera.viewPlaneNormal[r] * 100.0;
    }
    mpr.setCamera(camera);
    runRenderPasses();
    return true;
}

} // namespace velmora::test::annotationgl
