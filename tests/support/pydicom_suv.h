#pragma once

// Python, for Debian's python3 with pydicom: suv_bw_factor(paths) gives the body-weight SUV
// factor of a PET series from the files' own tags, independently of the viewer's code: the
// weight over the dose decayed to the scan time, which is the series time unless an acquisition
// of the series began before it. Scripts that need it start with this text.
namespace velmora::test {

inline constexpr const char* kPydicomSuvFactor = R"PY(
def suv_bw_factor(paths):
    import pydicom
    def seconds(tm):
        tm = str(tm).strip()
        return int(tm[0:2]) * 3600 + int(tm[2:4]) * 60 + float(tm[4:] or 0)
    sets = [pydicom.dcmread(p) for p in paths]
    first = sets[0]
    scan = seconds(first.SeriesTime)
    earliest = min(seconds(x.AcquisitionTime) for x in sets)
    if scan > earliest:
        scan = earliest
    item = first.RadiopharmaceuticalInformationSequence[0]
    decay = 2.0 ** (-(scan - seconds(item.RadiopharmaceuticalStartTime)) / float(item.RadionuclideHalfLife))
    return float(first.PatientWeight) * 1000.0 / (float(item.RadionuclideTotalDose) * decay)
)PY";

} // namespace velmora::test
