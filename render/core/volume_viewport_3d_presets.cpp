/*
 * Keeps a table of volume rendering looks as text and writes a chosen one into a VTK volume's
 * property. Callers take the names or the whole table, then hand one preset to
 * applyPresetToVolumeActor. There each number list passes through parsePresetNumbers and
 * listValues, which drops the leading count, and is cut into the points of a transfer function;
 * the single lighting numbers take their own path through lightingValue. The property is written
 * only after the guards have passed, so a rejected preset changes nothing. No state is kept
 * between calls.
 */
#include "render/core/volume_viewport_3d_presets.h"

#include <vtkColorTransferFunction.h>
#include <vtkPiecewiseFunction.h>
#include <vtkSmartPointer.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <locale>
#include <sstream>
#include <string>

namespace render::core {

// Rows are filled by position, so the texts must follow the field order of VolumeViewportPreset:
// name, colour, scalar opacity, gradient opacity, interpolation, shade, ambient, diffuse,
// specular, specular power. Swapping two would still compile, as all are strings. In a colour list
// the count is four times the number of points (CT-AAA: 24 for 6), in an opacity list twice (12
// for 6). The name "CT-AAA" must stay spelled as in kDefaultVolumePresetName, or the default no
// longer names a row.
QList<VolumeViewportPreset> viewportPresets()
{
    // clang-format off
    return {
        {QStringLiteral("CT-AAA"),
         QStringLiteral("24 -3024 0 0 0 143.556 0.615686 0.356863 0.184314 166.222 0.882353 0.603922 0.290196 214.389 1 1 1 419.736 1 0.937033 0.954531 3071 0.827451 0.658824 1"),
         QStringLiteral("12 -3024 0 143.556 0 166.222 0.686275 214.389 0.696078 419.736 0.833333 3071 0.803922"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-AAA2"),
         QStringLiteral("32 -3024 0 0 0 129.542 0.54902 0.25098 0.14902 145.244 0.6 0.627451 0.843137 157.02 0.890196 0.47451 0.6 169.918 0.992157 0.870588 0.392157 395.575 1 0.886275 0.658824 1578.73 1 0.829256 0.957922 3071 0.827451 0.658824 1"),
         QStringLiteral("16 -3024 0 129.542 0 145.244 0.166667 157.02 0.5 169.918 0.627451 395.575 0.8125 1578.73 0.8125 3071 0.8125"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Bone"),
         QStringLiteral("16 -3024 0 0 0 -16.4458 0.729412 0.254902 0.301961 641.385 0.905882 0.815686 0.552941 3071 1 1 1"),
         QStringLiteral("8 -3024 0 -16.4458 0 641.385 0.715686 3071 0.705882"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Bones"),
         QStringLiteral("20 -1000 0.3 0.3 1 -488 0.3 1 0.3 463.28 1 0 0 659.15 1 0.912535 0.0374849 953 1 0.3 0.3"),
         QStringLiteral("8 -1000 0 152.19 0 278.93 0.190476 952 0.2"),
         QStringLiteral("4 0 1 985.12 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Cardiac"),
         QStringLiteral("24 -3024 0 0 0 -77.6875 0.54902 0.25098 0.14902 94.9518 0.882353 0.603922 0.290196 179.052 1 0.937033 0.954531 260.439 0.615686 0 0 3071 0.827451 0.658824 1"),
         QStringLiteral("12 -3024 0 -77.6875 0 94.9518 0.285714 179.052 0.553571 260.439 0.848214 3071 0.875"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Cardiac2"),
         QStringLiteral("24 -3024 0 0 0 42.8964 0.54902 0.25098 0.14902 163.488 0.917647 0.639216 0.0588235 277.642 1 0.878431 0.623529 1587 1 1 1 3071 0.827451 0.658824 1"),
         QStringLiteral("12 -3024 0 42.8964 0 163.488 0.428571 277.642 0.776786 1587 0.754902 3071 0.754902"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Cardiac3"),
         QStringLiteral("28 -3024 0 0 0 -86.9767 0 0.25098 1 45.3791 1 0 0 139.919 1 0.894893 0.894893 347.907 1 1 0.25098 1224.16 1 1 1 3071 0.827451 0.658824 1"),
         QStringLiteral("14 -3024 0 -86.9767 0 45.3791 0.169643 139.919 0.589286 347.907 0.607143 1224.16 0.607143 3071 0.616071"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Chest-Contrast-Enhanced"),
         QStringLiteral("20 -3024 0 0 0 67.0106 0.54902 0.25098 0.14902 251.105 0.882353 0.603922 0.290196 439.291 1 0.937033 0.954531 3071 0.827451 0.658824 1"),
         QStringLiteral("10 -3024 0 67.0106 0 251.105 0.446429 439.291 0.625 3071 0.616071"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Chest-Vessels"),
         QStringLiteral("20 -3024 0 0 0 -1278.35 0.54902 0.25098 0.14902 22.8277 0.882353 0.603922 0.290196 439.291 1 0.937033 0.954531 3071 0.827451 0.658824 1"),
         QStringLiteral("10 -3024 0 -1278.35 0 22.8277 0.428571 439.291 0.625 3071 0.616071"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Coronary-Arteries"),
         QStringLiteral("24 -2048 0 0 0 136.47 0 0 0 159.215 0.159804 0.159804 0.159804 318.43 0.764706 0.764706 0.764706 478.693 1 1 1 3661 1 1 1"),
         QStringLiteral("12 -2048 0 136.47 0 159.215 0.258929 318.43 0.571429 478.693 0.776786 3661 1"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Coronary-Arteries-2"),
         QStringLiteral("28 -2048 0 0 0 142.677 0 0 0 145.016 0.615686 0 0.0156863 192.174 0.909804 0.454902 0 217.24 0.972549 0.807843 0.611765 384.347 0.909804 0.909804 1 3661 1 1 1"),
         QStringLiteral("14 -2048 0 142.677 0 145.016 0.116071 192.174 0.5625 217.24 0.776786 384.347 0.830357 3661 0.830357"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Coronary-Arteries-3"),
         QStringLiteral("28 -2048 0 0 0 128.643 0 0 0 129.982 0.615686 0 0.0156863 173.636 0.909804 0.454902 0 255.884 0.886275 0.886275 0.886275 584.878 0.968627 0.968627 0.968627 3661 1 1 1"),
         QStringLiteral("14 -2048 0 128.643 0 129.982 0.0982143 173.636 0.669643 255.884 0.857143 584.878 0.866071 3661 1"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Cropped-Volume-Bone"),
         QStringLiteral("20 -2048 0 0 0 -451 0 0 0 -450 0.0556356 0.0556356 0.0556356 1050 1 1 1 3661 1 1 1"),
         QStringLiteral("10 -2048 0 -451 0 -450 1 1050 1 3661 1"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Fat"),
         QStringLiteral("36 -1000 0.3 0.3 1 -497.5 0.3 1 0.3 -99 0 0 1 -76.946 0 1 0 -65.481 0.835431 0.888889 0.0165387 83.89 1 0 0 463.28 1 0 0 659.15 1 0.912535 0.0374849 2952 1 0.300267 0.299886"),
         QStringLiteral("14 -1000 0 -100 0 -99 0.15 -60 0.15 -59 0 101.2 0 952 0"),
         QStringLiteral("6 0 1 985.12 1 988 1"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Liver-Vasculature"),
         QStringLiteral("28 -2048 0 0 0 149.113 0 0 0 157.884 0.501961 0.25098 0 339.96 0.695386 0.59603 0.36886 388.526 0.854902 0.85098 0.827451 1197.95 1 1 1 3661 1 1 1"),
         QStringLiteral("14 -2048 0 149.113 0 157.884 0.482143 339.96 0.660714 388.526 0.830357 1197.95 0.839286 3661 0.848214"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Lung"),
         QStringLiteral("24 -1000 0.3 0.3 1 -600 0 0 1 -530 0.134704 0.781726 0.0724558 -460 0.929244 1 0.109473 -400 0.888889 0.254949 0.0240258 2952 1 0.3 0.3"),
         QStringLiteral("12 -1000 0 -600 0 -599 0.15 -400 0.15 -399 0 2952 0"),
         QStringLiteral("6 0 1 985.12 1 988 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-MIP"),
         QStringLiteral("16 -3024 0 0 0 -637.62 1 1 1 700 1 1 1 3071 1 1 1"),
         QStringLiteral("8 -3024 0 -637.62 0 700 1 3071 1"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Muscle"),
         QStringLiteral("20 -3024 0 0 0 -155.407 0.54902 0.25098 0.14902 217.641 0.882353 0.603922 0.290196 419.736 1 0.937033 0.954531 3071 0.827451 0.658824 1"),
         QStringLiteral("10 -3024 0 -155.407 0 217.641 0.676471 419.736 0.833333 3071 0.803922"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("CT-Pulmonary-Arteries"),
         QStringLiteral("28 -2048 0 0 0 -568.625 0 0 0 -364.081 0.396078 0.301961 0.180392 -244.813 0.611765 0.352941 0.0705882 18.2775 0.843137 0.0156863 0.156863 447.798 0.752941 0.752941 0.752941 3592.73 1 1 1"),
         QStringLiteral("14 -2048 0 -568.625 0 -364.081 0.0714286 -244.813 0.401786 18.2775 0.607143 447.798 0.830357 3592.73 0.839286"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Soft-Tissue"),
         QStringLiteral("20 -2048 0 0 0 -167.01 0 0 0 -160 0.0556356 0.0556356 0.0556356 240 1 1 1 3661 1 1 1"),
         QStringLiteral("10 -2048 0 -167.01 0 -160 1 240 1 3661 1"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("CT-Air"),
         QStringLiteral("16 -3024 1 1 1 -900.0 0.2 1.0 1.0 -500.0 0.3 0.3 1.0 3071 0 0 0 "),
         QStringLiteral("8 -3024 0.705882 -900.0 0.715686 -500.0 0 3071 0"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.1"), QStringLiteral("0.9"), QStringLiteral("0.2"), QStringLiteral("10")},
        {QStringLiteral("MR-Angio"),
         QStringLiteral("24 -2048 0 0 0 151.354 0 0 0 158.279 0.74902 0.376471 0 190.112 1 0.866667 0.733333 200.873 0.937255 0.937255 0.937255 3661 1 1 1"),
         QStringLiteral("12 -2048 0 151.354 0 158.279 0.4375 190.112 0.580357 200.873 0.732143 3661 0.741071"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("MR-Default"),
         QStringLiteral("24 0 0 0 0 20 0.168627 0 0 40 0.403922 0.145098 0.0784314 120 0.780392 0.607843 0.380392 220 0.847059 0.835294 0.788235 1024 1 1 1"),
         QStringLiteral("12 0 0 20 0 40 0.15 120 0.3 220 0.375 1024 0.5"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("MR-MIP"),
         QStringLiteral("16 0 1 1 1 98.3725 1 1 1 416.637 1 1 1 2800 1 1 1"),
         QStringLiteral("8 0 0 98.3725 0 416.637 1 2800 1"),
         QStringLiteral("4 0 1 255 1"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0.2"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")},
        {QStringLiteral("MR-T2-Brain"),
         QStringLiteral("16 0 0 0 0 98.7223 0.956863 0.839216 0.192157 412.406 0 0.592157 0.807843 641 1 1 1"),
         QStringLiteral("10 0 0 36.05 0 218.302 0.171429 412.406 1 641 1"),
         QStringLiteral("4 0 1 160.25 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.3"), QStringLiteral("0.6"), QStringLiteral("0.5"), QStringLiteral("40")},
        {QStringLiteral("DTI-FA-Brain"),
         QStringLiteral("28 0 1 0 0 0 1 0 0 0.24974 0.4941 1 0 0.49949 0 0.9882 1 0.7492 0.51764 0 1 0.9950 1 0 0 0.9950 1 0 0"),
         QStringLiteral("16 0 0 0 0 0.3501 0.0158 0.49379 0.7619 0.6419 1 0.9920 1 0.9950 0 0.9950 0"),
         QStringLiteral("4 0 1 0.9950 1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0.3"), QStringLiteral("0.9"), QStringLiteral("0.5"), QStringLiteral("40")},
    };
    // clang-format on
}

// Takes the names from the table itself, so entry i here is the name of entry i in
// viewportPresets() and a new row shows up without a change here. The whole table is built for
// each call; a caller that needs the names repeatedly can keep the list.
QStringList viewportPresetNames()
{
    QStringList names;
    // Being const, the list is walked with const iterators, so Qt has no reason to detach its
    // shared data.
    const auto presets = viewportPresets();
    names.reserve(presets.size());
    for (const auto& preset : presets)
        names.append(preset.name);
    return names;
}

// Reads blank-separated numbers until an extraction fails, be it at the end of the text, at a word
// or at a number too large for a double. "4 0 1 255 1" gives five numbers, "1 2 x 3" gives only 1
// and 2, and an empty text gives an empty vector. Callers therefore have to check the size before
// they index.
std::vector<double> parsePresetNumbers(const QString& text)
{
    std::istringstream stream(text.toUtf8().toStdString());
    // The lists are written with a decimal point whatever the user's locale.
    stream.imbue(std::locale::classic());
    std::vector<double> numbers;
    double value = 0.0;
    // The stream is tested after the extraction and before the push, so the value left behind by a
    // failed read does not get into the result.
    while (stream >> value)
        numbers.push_back(value);
    return numbers;
}

namespace {

// The numbers after the count prefix; the count itself is not trusted.
std::vector<double> listValues(const QString& text)
{
    // The first number is dropped whatever it is: "4 0 1 255 1" becomes 0, 1, 255, 1. A list
    // written without its count would lose its first scalar, and all later values would shift by
    // one place within their points.
    std::vector<double> numbers = parsePresetNumbers(text);
    // Erasing the first element of an empty vector is undefined, and an empty text does arrive
    // here as an empty vector.
    if (!numbers.empty())
        numbers.erase(numbers.begin());
    return numbers;
}

double lightingValue(const QString& text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? value : 0.0;
}

} // namespace

// Builds the three transfer functions first and touches the property afterwards. The functions are
// new objects for each call, so one taken from the property earlier keeps its points. A property
// shared by several volumes changes for all of them.
void applyPresetToVolumeActor(vtkVolume* volume, const VolumeViewportPreset& preset)
{
    if (!volume)
        return;
    vtkVolumeProperty* property = volume->GetProperty();
    if (!property)
        return;

    const std::vector<double> colours = listValues(preset.colorTransfer);
    // Four numbers make one colour point. This return has to stay ahead of the setters below,
    // since it is what leaves the old look whole when the colour list cannot be used.
    if (colours.size() < 4)
        return;
    auto colour = vtkSmartPointer<vtkColorTransferFunction>::New();
    // Each step takes scalar, red, green and blue. With the 24 values of CT-AAA, i runs 0, 4, up
    // to 20 and adds 6 points; one to three numbers left at the end are ignored. The bound is
    // written as i + 3 < size because size - 3 would wrap around for an unsigned size below 3.
    for (std::size_t i = 0; i + 3 < colours.size(); i += 4)
        colour->AddRGBPoint(colours[i], colours[i + 1], colours[i + 2], colours[i + 3]);

    // No minimum is asked for here, unlike for the colours: an empty list gives a function without
    // points, which still replaces the previous one.
    const std::vector<double> opacities = listValues(preset.scalarOpacity);
    auto scalarOpacity = vtkSmartPointer<vtkPiecewiseFunction>::New();
    // Pairs of scalar and opacity, with an odd last number ignored. VTK interpolates linearly
    // between the points, so the distance between two scalars sets how hard an edge looks:
    // CT-Cropped-Volume-Bone goes from 0 at -451 to 1 at -450, which makes a scalar of -450.5 half
    // opaque.
    for (std::size_t i = 0; i + 1 < opacities.size(); i += 2)
        scalarOpacity->AddPoint(opacities[i], opacities[i + 1]);

    // Two points are enough for the flat ramps of the table; a third one is ignored.
    const std::vector<double> gradients = listValues(preset.gradientOpacity);
    auto gradientOpacity = vtkSmartPointer<vtkPiecewiseFunction>::New();
    // Four numbers are the two points used. CT-Lung lists three, (0, 1), (985.12, 1) and (988, 1);
    // as the opacity is 1 at each of them, leaving out the last does not change the curve. A
    // shorter list leaves the function without points.
    if (gradients.size() >= 4) {
        gradientOpacity->AddPoint(gradients[0], gradients[1]);
        gradientOpacity->AddPoint(gradients[2], gradients[3]);
    }

    // With independent components each one has its own functions and lighting, and index 0 in the
    // calls below addresses the first.
    property->IndependentComponentsOn();
    // The property takes its own reference to each function, so the functions outlive the local
    // smart pointers.
    property->SetColor(0, colour);
    property->SetScalarOpacity(0, scalarOpacity);
    property->SetGradientOpacity(0, gradientOpacity);
    // A double negative: this switches off the disabling, so gradient opacity is in use for
    // component 0 and the function set above takes effect even if it had been disabled before.
    property->DisableGradientOpacityOff(0);
    // Any other text leaves the interpolation type as the property had it; it does not select
    // nearest neighbour.
    if (preset.interpolation == QLatin1String("1"))
        property->SetInterpolationTypeToLinear();
    // Written in both cases, so that going from a shaded preset to an unshaded one, such as CT-AAA
    // to CT-Soft-Tissue, turns the lighting off again.
    property->SetShade(0, preset.shade == QLatin1String("1") ? 1 : 0);
    // The four coefficients are stored even with shading off, where they have no effect on the
    // picture. For CT-AAA they are 0.1, 0.9, 0.2 and a power of 10.
    property->SetAmbient(0, lightingValue(preset.ambient));
    property->SetDiffuse(0, lightingValue(preset.diffuse));
    property->SetSpecular(0, lightingValue(preset.specular));
    property->SetSpecularPower(0, lightingValue(preset.specularPower));
    // Advances the modification time even where a setter found its value unchanged, so the next
    // render takes the property up again.
    property->Modified();
}

} // namespace render::core
