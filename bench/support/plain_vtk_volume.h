#pragma once

// The plain VTK program the 3D window is measured against: every file read with gdcm::ImageReader,
// the rescaled values written into one float vtkImageData (the viewer's voxel type for CT) placed
// by the first slice, and one offscreen render with vtkGPUVolumeRayCastMapper up to the pixels
// read back.

#include <QByteArray>
#include <QStringList>

#include <gdcmImageReader.h>

#include <vtkCamera.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkImageData.h>
#include <vtkMath.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora::bench {

// What the plain program draws: the viewer's camera, transfer functions, sample distance and size.
struct PlainVtkScene {
    vtkSmartPointer<vtkVolumeProperty> property;
    vtkSmartPointer<vtkCamera> camera;
    float sampleDistance = 0.5f;
    int blendMode = 0;
    std::array<double, 3> background{};
    int width = 0;
    int height = 0;
};

// The files in slice order; the slices' spacing from the first two positions.
inline vtkSmartPointer<vtkImageData> readPlainVtkVolume(const QStringList& paths)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    std::vector<char> buffer;
    const int slices = int(paths.size());
    std::array<double, 3> firstOrigin{};
    for (int k = 0; k < slices; ++k) {
        gdcm::ImageReader reader;
        const QByteArray name = paths.at(k).toLocal8Bit();
        reader.SetFileName(name.constData());
        if (!reader.Read())
            throw std::runtime_error("GDCM could not read a file");
        const gdcm::Image& slice = reader.GetImage();
        const unsigned int* dims = slice.GetDimensions();
        if (k == 0) {
            const double* spacing = slice.GetSpacing();
            const double* cosines = slice.GetDirectionCosines();
            const double row[3] = {cosines[0], cosines[1], cosines[2]};
            const double column[3] = {cosines[3], cosines[4], cosines[5]};
            double normal[3];
            vtkMath::Cross(row, column, normal);
            std::memcpy(firstOrigin.data(), slice.GetOrigin(), sizeof firstOrigin);
            image->SetDimensions(int(dims[0]), int(dims[1]), slices);
            image->SetSpacing(spacing[0], spacing[1], 1.0);
            image->SetOrigin(firstOrigin.data());
            image->SetDirectionMatrix(row[0], column[0], normal[0], row[1], column[1], normal[1], row[2], column[2],
                                      normal[2]);
            image->AllocateScalars(VTK_FLOAT, 1);
        } else if (k == 1) {
            const double* origin = slice.GetOrigin();
            const double* spacing = image->GetSpacing();
            image->SetSpacing(spacing[0], spacing[1],
                              std::hypot(origin[0] - firstOrigin[0], origin[1] - firstOrigin[1],
                                         origin[2] - firstOrigin[2]));
        }
        buffer.resize(slice.GetBufferLength());
        if (!slice.GetBuffer(buffer.data()) || buffer.size() < size_t(dims[0]) * dims[1] * 2)
            throw std::runtime_error("GDCM could not decode a file");
        const double slope = slice.GetSlope();
        const double intercept = slice.GetIntercept();
        const size_t values = size_t(dims[0]) * dims[1];
        float* target = static_cast<float*>(image->GetScalarPointer()) + size_t(k) * values;
        for (size_t i = 0; i < values; ++i) {
            quint16 raw;
            std::memcpy(&raw, buffer.data() + 2 * i, 2);
            target[i] = float(raw * slope + intercept);
        }
    }
    return image;
}

// One render of the volume, returning once its pixels are read back; the caller finalises the window.
inline vtkSmartPointer<vtkRenderWindow> renderPlainVtkPicture(vtkImageData* image, const PlainVtkScene& scene)
{
    auto window = vtkSmartPointer<vtkRenderWindow>::New();
    window->SetOffScreenRendering(1);
    window->SetMultiSamples(0);
    window->SetSize(scene.width, scene.height);
    auto renderer = vtkSmartPointer<vtkRenderer>::New();
    window->AddRenderer(renderer);
    renderer->SetBackground(scene.background.data());
    auto mapper = vtkSmartPointer<vtkGPUVolumeRayCastMapper>::New();
    mapper->SetInputData(image);
    mapper->AutoAdjustSampleDistancesOff();
    mapper->SetSampleDistance(scene.sampleDistance);
    mapper->SetBlendMode(scene.blendMode);
    mapper->UseJitteringOn();
    auto volume = vtkSmartPointer<vtkVolume>::New();
    volume->SetMapper(mapper);
    volume->SetProperty(scene.property);
    renderer->AddVolume(volume);
    renderer->GetActiveCamera()->DeepCopy(scene.camera);
    window->Render();
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    window->GetPixelData(0, 0, scene.width - 1, scene.height - 1, 1, rgb, 0);
    return window;
}

} // namespace velmora::bench
