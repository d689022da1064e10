// GDCM's image reader interprets spacing, origin, direction and rescale by SOP class,
// and Debian's GDCM asserts (aborting the process) on some attributes it meets there.
// Files of each such class, with each attribute those branches read absent, empty,
// of another value count or not a number, are read in a child process exactly as the
// viewer reads them: a child that dies means the structural check let through a file
// that takes the viewer down.
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/palette_hiding_image_reader.h"

#include "support/child_survival.h"
#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>

#include <functional>
#include <string>
#include <vector>

namespace factory = velmora::test;

namespace {

// Exceptions and failed reads count as survived, so they are swallowed; only the end of the
// process matters here. The order follows a read: parse, copy the data set, check the image, and
// only then size a buffer from it and decode.
void readAsTheViewerDoes(const QByteArray& nativePath)
{
    try {
        data::dicom::PaletteHidingImageReader reader;
        reader.SetFileName(nativePath.constData());
        if (reader.Read()) {
            const gdcm::DataSet copy = reader.GetFile().GetDataSet();
            const gdcm::Image& image = reader.GetImage();
            if (data::dicom::checkGdcmImageBeforeDecode(image)) {
                std::vector<char> buffer(image.GetBufferLength());
                (void)image.GetBuffer(buffer.data());
            }
        }
    } catch (...) {
    }
}

// The indexes of the files whose read ended a child process.
std::vector<size_t> filesThatEndTheProcess(const std::vector<QByteArray>& paths)
{
    // The callback gets an index into paths. GDCM's warnings and errors are switched off in it,
    // because the odd files would otherwise fill the test output.
    return velmora::test::inputsThatEndTheProcess(paths.size(), [&paths](size_t i) {
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
        readAsTheViewerDoes(paths[i]);
    });
}

// Where an attribute lives: the top level, or item 1 of each sequence on the way
// (for per-frame groups, item 1 of the per-frame sequence).
struct Place {
    std::vector<gdcm::Tag> sequences;
    gdcm::Tag tag;
    const char* vr; // "DS", "IS", "US", "AT", "FD"
};

// Goes down one sequence at a time and always into the first item, as GDCM counts items from 1. An
// empty path gives the top data set itself. A missing or empty sequence gives null, which the
// callers take as nothing to change.
gdcm::DataSet* nestedDataSet(gdcm::DataSet& top, const std::vector<gdcm::Tag>& sequences)
{
    gdcm::DataSet* ds = &top;
    for (const gdcm::Tag& t : sequences) {
        if (!ds->FindDataElement(t))
            return nullptr;
        gdcm::SmartPointer<gdcm::SequenceOfItems> sq = ds->GetDataElement(t).GetValueAsSQ();
        if (!sq || sq->GetNumberOfItems() == 0)
            return nullptr;
        ds = &sq->GetItem(1).GetNestedDataSet();
    }
    return ds;
}

// Builds raw little-endian values for the binary VRs: US is the number 1 in two bytes, AT a four
// byte tag, FD the double 1.0 in eight. Seven values of US thus make 14 bytes. Any other VR yields
// an empty array, so text attributes must not come through here.
QByteArray binaryValues(const char* vr, int count)
{
    const std::string v(vr);
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        if (v == "US") {
            bytes.append(char(1)).append(char(0));
        } else if (v == "AT") {
            bytes.append(QByteArray("\x04\x30\x0C\x00", 4)); // (3004,000C)
        } else if (v == "FD") {
            const double one = 1.0;
            bytes.append(reinterpret_cast<const char*>(&one), 8);
        }
    }
    return bytes;
}

bool isText(const char* vr) { return std::string(vr) == "DS" || std::string(vr) == "IS"; }

// A named change to the top-level data set; the name ends up in the failure message, next to that
// of the SOP class.
struct Mutation {
    std::string name;
    std::function<void(gdcm::DataSet&)> apply;
};

// Absent, empty, one value, seven values, and (for text) not a number.
std::vector<Mutation> mutationsOf(const Place& p)
{
    const std::string where = [&] {
        char text[16];
        std::snprintf(text, sizeof text, "(%04X,%04X)", p.tag.GetGroup(), p.tag.GetElement());
        return std::string(text);
    }();
    // Wraps a change to one data set so that it takes the top level and finds the place itself.
    // The place is captured by value, since the result outlives this call. If the path leads
    // nowhere, the file is written as in the base case.
    auto edit = [p](std::function<void(gdcm::DataSet&)> change) {
        return [p, change](gdcm::DataSet& top) {
            if (gdcm::DataSet* ds = nestedDataSet(top, p.sequences))
                change(*ds);
        };
    };
    // Replace also adds an attribute that was absent, so a case whose base file lacks one still
    // gets it here: the RT Image file has no Pixel Spacing until this puts one in.
    auto valued = [p](const QByteArray& bytes) {
        return [p, bytes](gdcm::DataSet& ds) {
            gdcm::DataElement e(p.tag);
            e.SetVR(gdcm::VR::GetVRType(p.vr));
            e.SetByteValue(bytes.constData(), uint32_t(bytes.size()));
            ds.Replace(e);
        };
    };
    std::vector<Mutation> out;
    out.push_back({where + " absent", edit([p](gdcm::DataSet& ds) { ds.Remove(p.tag); })});
    out.push_back({where + " empty", edit(valued({}))});
    // DICOM values have even length, hence the trailing spaces: seven digits and six backslashes
    // make 13 characters, the space 14. Zero is tried as well because it parses as a number but is
    // no usable spacing. A text attribute gives six changes, a binary one four.
    if (isText(p.vr)) {
        out.push_back({where + " one value", edit(valued("2 "))});
        out.push_back({where + " seven values", edit(valued("1\\2\\3\\4\\5\\6\\7 "))});
        out.push_back({where + " zero", edit(valued("0 "))});
        out.push_back({where + " not a number", edit(valued("abc "))});
    } else {
        out.push_back({where + " one value", edit(valued(binaryValues(p.vr, 1)))});
        out.push_back({where + " seven values", edit(valued(binaryValues(p.vr, 7)))});
    }
    return out;
}

std::vector<Mutation> sequenceMutationsOf(const std::vector<gdcm::Tag>& path)
{
    const gdcm::Tag last = path.back();
    // The path must not be empty. Its last tag is the sequence to change and the rest leads to the
    // data set holding it: for {shared, measures} that is the first shared item, for {detector}
    // the top level.
    const std::vector<gdcm::Tag> parent(path.begin(), path.end() - 1);
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", last.GetGroup(), last.GetElement());
    const std::string where(text);
    return {
        {where + " absent",
         [=](gdcm::DataSet& top) {
             if (gdcm::DataSet* ds = nestedDataSet(top, parent))
                 ds->Remove(last);
         }},
        {where + " empty item",
         [=](gdcm::DataSet& top) {
             if (gdcm::DataSet* ds = nestedDataSet(top, parent))
                 ds->Replace(factory::sequenceElement(last.GetGroup(), last.GetElement(), {gdcm::DataSet()}));
         }},
    };
}

// One base file and what to vary in it. Places are single attributes, sequences are whole paths to
// remove or to leave with one empty item. The name is also compared in the test, so renaming a
// case can change what is expected of it.
struct SopClassCase {
    const char* name;
    factory::DicomImageOptions options;
    std::vector<Place> places;
    std::vector<std::vector<gdcm::Tag>> sequences;
};

// The tags hold for both layouts: the same position tag is used at the top level, inside the
// detector sequence and inside the per-frame groups, with only the path in Place differing.
const gdcm::Tag kPosition(0x0020, 0x0032), kOrientation(0x0020, 0x0037), kSpacing(0x0028, 0x0030),
    kIntercept(0x0028, 0x1052), kSlope(0x0028, 0x1053), kFrames(0x0028, 0x0008), kIncrement(0x0028, 0x0009),
    kBetween(0x0018, 0x0088), kThickness(0x0018, 0x0050);

// Takes the options by value, so the base options of the caller stay as they were.
factory::DicomImageOptions withSopClass(factory::DicomImageOptions o, const char* modality, const char* uid)
{
    o.modality = QString::fromLatin1(modality);
    o.sopClassUid = QString::fromLatin1(uid);
    return o;
}

// An attribute whose value is itself a tag, written as group then element in two bytes each. The
// cases use it for Frame Increment Pointer, which names the attribute that tells the frames apart.
gdcm::DataElement atElement(uint16_t group, uint16_t element, uint16_t g2, uint16_t e2)
{
    gdcm::DataElement e(gdcm::Tag(group, element));
    e.SetVR(gdcm::VR::AT);
    const uint16_t at[2] = {g2, e2};
    e.SetByteValue(reinterpret_cast<const char*>(at), 4);
    return e;
}

std::vector<SopClassCase> sopClassCases()
{
    std::vector<SopClassCase> cases;
    // Position, orientation, spacing and rescale at the top level. As all five are text, the CT
    // case alone gives 1 + 5 * 6 = 31 files.
    const std::vector<Place> plane = {{{}, kPosition, "DS"}, {{}, kOrientation, "DS"}, {{}, kSpacing, "DS"},
                                      {{}, kIntercept, "DS"}, {{}, kSlope, "DS"}};
    // The first list is taken by value, so extending plane for one case leaves it unchanged for
    // the next.
    auto plus = [](std::vector<Place> a, const std::vector<Place>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Place> multiFrame = {{{}, kFrames, "IS"}, {{}, kIncrement, "AT"}, {{}, kBetween, "DS"},
                                           {{}, kThickness, "DS"}};

    cases.push_back({"CT", factory::ctOptions(), plane, {}});
    {
        factory::DicomImageOptions o = factory::mrOptions();
        o.frames = 3;
        o.spacingBetweenSlices = 2.0;
        cases.push_back({"MR multi-frame", o, plus(plane, multiFrame), {}});
    }
    cases.push_back({"PET", factory::petOptions(), plane, {}});
    {
        factory::DicomImageOptions o = factory::nmReconTomoOptions(3);
        o.spacingBetweenSlices = 2.0;
        // In this case position and orientation sit in the detector sequence, while spacing stays
        // at the top level. The sequence itself is varied too, as losing it takes both attributes
        // away at once.
        const gdcm::Tag detector(0x0054, 0x0022);
        cases.push_back({"NM",
                         o,
                         plus({{{detector}, kPosition, "DS"}, {{detector}, kOrientation, "DS"}, {{}, kSpacing, "DS"}},
                              multiFrame),
                         {{detector}}});
    }
    {
        factory::DicomImageOptions o = withSopClass(factory::multiFrameOptions(3), "RTDOSE", "1.2.840.10008.5.1.4.1.1.481.2");
        o.pixelSigned = false;
        // The base file has no rescale; the scale is in (3004,000E) instead. Since plane still
        // lists intercept and slope, they are put into the file by the changes that set a value.
        o.rescaleIntercept.reset();
        o.rescaleSlope.reset();
        o.extraElements.push_back(atElement(0x0028, 0x0009, 0x3004, 0x000C));
        // Three offsets for three frames. The increment pointer above names this attribute, so
        // varying either one breaks the link between them.
        o.extraElements.push_back(factory::textElement(0x3004, 0x000C, "DS", "0\\2.5\\5"));
        o.extraElements.push_back(factory::textElement(0x3004, 0x000E, "DS", "0.001"));
        cases.push_back({"RT Dose",
                         o,
                         plus(plane, {{{}, kFrames, "IS"}, {{}, kIncrement, "AT"}, {{}, gdcm::Tag(0x3004, 0x000C), "DS"},
                                      {{}, gdcm::Tag(0x3004, 0x000E), "DS"}}),
                         {}});
        factory::DicomImageOptions single = o;
        single.frames = 1;
        // The two calls drop the scaling and the three offsets, which only works because they were
        // added last. The increment pointer stays, and a single offset fits the single frame.
        single.extraElements.pop_back();
        single.extraElements.pop_back();
        single.extraElements.push_back(factory::textElement(0x3004, 0x000C, "DS", "0"));
        single.extraElements.push_back(factory::textElement(0x3004, 0x000E, "DS", "0.001"));
        cases.push_back({"RT Dose without Number of Frames",
                         single,
                         plus(plane, {{{}, kFrames, "IS"}, {{}, kIncrement, "AT"}, {{}, gdcm::Tag(0x3004, 0x000C), "DS"},
                                      {{}, gdcm::Tag(0x3004, 0x000E), "DS"}}),
                         {}});
    }
    {
        factory::DicomImageOptions o = withSopClass(factory::ctOptions(), "RTIMAGE", "1.2.840.10008.5.1.4.1.1.481.1");
        // Spacing and position come from the RT Image attributes below. Without this the ordinary
        // Pixel Spacing would be in the base file as well.
        o.pixelSpacing.reset();
        o.extraElements.push_back(factory::textElement(0x3002, 0x0011, "DS", "0.5\\0.5"));
        o.extraElements.push_back(factory::textElement(0x3002, 0x0012, "DS", "-10\\-10"));
        cases.push_back({"RT Image", o,
                         plus(plane, {{{}, gdcm::Tag(0x3002, 0x0011), "DS"}, {{}, gdcm::Tag(0x3002, 0x0012), "DS"}}),
                         {}});
    }
    for (const auto& [name, uid, frames] :
         std::vector<std::tuple<const char*, const char*, int>>{{"US", "1.2.840.10008.5.1.4.1.1.6.1", 1},
                                                               {"US multi-frame", "1.2.840.10008.5.1.4.1.1.3.1", 3}}) {
        factory::DicomImageOptions o = withSopClass(factory::eightBitOptions(), "US", uid);
        o.frames = frames;
        // Ultrasound keeps its spacing as binary doubles in a region item, so the places below go
        // through that sequence and use the FD values.
        gdcm::DataSet region;
        region.Insert(factory::fdElement(0x0018, 0x602C, {0.1}));
        region.Insert(factory::fdElement(0x0018, 0x602E, {0.1}));
        o.extraElements.push_back(factory::sequenceElement(0x0018, 0x6011, {region}));
        // Only the multi-frame case gets a pointer and the Frame Time it names; the single-frame
        // one has no frames to step through.
        if (frames > 1) {
            o.extraElements.push_back(atElement(0x0028, 0x0009, 0x0018, 0x1063));
            o.extraElements.push_back(factory::textElement(0x0018, 0x1063, "DS", "33.3"));
        }
        const gdcm::Tag regions(0x0018, 0x6011);
        std::vector<Place> places = plus(plane, {{{regions}, gdcm::Tag(0x0018, 0x602C), "FD"},
                                                 {{regions}, gdcm::Tag(0x0018, 0x602E), "FD"}});
        if (frames > 1)
            places = plus(places, {{{}, kFrames, "IS"}, {{}, kIncrement, "AT"}, {{}, gdcm::Tag(0x0018, 0x1063), "DS"}});
        cases.push_back({name, o, places, {{regions}}});
    }
    for (const auto& [name, uid, modality] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"CR", "1.2.840.10008.5.1.4.1.1.1", "CR"},
             {"DX", "1.2.840.10008.5.1.4.1.1.1.1", "DX"},
             {"MG", "1.2.840.10008.5.1.4.1.1.1.2", "MG"},
             {"XA", "1.2.840.10008.5.1.4.1.1.12.1", "XA"},
             {"XRF", "1.2.840.10008.5.1.4.1.1.12.2", "RF"},
             {"SC", "1.2.840.10008.5.1.4.1.1.7", "OT"}}) {
        factory::DicomImageOptions o = withSopClass(factory::ctOptions(), modality, uid);
        // The two extra spacings differ from each other, 0.2 and 0.3. All are present in the base
        // file, and each is then varied while the others stay.
        o.extraElements.push_back(factory::textElement(0x0018, 0x1164, "DS", "0.2\\0.2"));
        o.extraElements.push_back(factory::textElement(0x0018, 0x2010, "DS", "0.3\\0.3"));
        cases.push_back({name, o,
                         plus(plane, {{{}, gdcm::Tag(0x0018, 0x1164), "DS"}, {{}, gdcm::Tag(0x0018, 0x2010), "DS"}}),
                         {}});
    }
    for (const auto& [name, uid, bits] : std::vector<std::tuple<const char*, const char*, int>>{
             {"SC multi-frame grey byte", "1.2.840.10008.5.1.4.1.1.7.2", 8},
             {"SC multi-frame grey word", "1.2.840.10008.5.1.4.1.1.7.3", 16},
             {"XA multi-frame", "1.2.840.10008.5.1.4.1.1.12.1", 16}}) {
        factory::DicomImageOptions o = withSopClass(bits == 8 ? factory::eightBitOptions() : factory::ctOptions(), "OT", uid);
        o.frames = 3;
        o.spacingBetweenSlices = 2.0;
        o.extraElements.push_back(atElement(0x0028, 0x0009, 0x0018, 0x2005));
        // The slice locations 0, 2 and 4 agree with the 2.0 between slices, so the base file is
        // consistent and each change spoils one thing only.
        o.extraElements.push_back(factory::textElement(0x0018, 0x2005, "DS", "0\\2\\4"));
        o.extraElements.push_back(factory::textElement(0x0018, 0x2010, "DS", "0.3\\0.3"));
        cases.push_back({name, o,
                         plus(plus(plane, multiFrame), {{{}, gdcm::Tag(0x0018, 0x2005), "DS"},
                                                        {{}, gdcm::Tag(0x0018, 0x2010), "DS"}}),
                         {}});
    }
    for (const auto& [name, uid, modality] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"Enhanced CT", "1.2.840.10008.5.1.4.1.1.2.1", "CT"},
             {"Enhanced MR", "1.2.840.10008.5.1.4.1.1.4.1", "MR"},
             {"Enhanced PET", "1.2.840.10008.5.1.4.1.1.130", "PT"},
             {"Enhanced XA", "1.2.840.10008.5.1.4.1.1.12.1.1", "XA"},
             {"Breast Tomosynthesis", "1.2.840.10008.5.1.4.1.1.13.1.3", "MG"},
             {"Enhanced US Volume", "1.2.840.10008.5.1.4.1.1.6.2", "US"},
             {"Segmentation", "1.2.840.10008.5.1.4.1.1.66.4", "SEG"}}) {
        factory::DicomImageOptions o = withSopClass(factory::enhancedCtOptions(3), modality, uid);
        // In the enhanced classes geometry and rescale sit in functional groups: position per
        // frame, the others shared. Only the first per-frame item is changed, so the remaining
        // frames keep their position. Seven text places and three sequence paths give 1 + 7 * 6 +
        // 3 * 2 = 49 files for each class.
        const gdcm::Tag shared(0x5200, 0x9229), perFrame(0x5200, 0x9230), measures(0x0028, 0x9110),
            position(0x0020, 0x9113), orientation(0x0020, 0x9116), transform(0x0028, 0x9145);
        cases.push_back({name,
                         o,
                         {{{shared, measures}, kSpacing, "DS"},
                          {{shared, measures}, kThickness, "DS"},
                          {{perFrame, position}, kPosition, "DS"},
                          {{shared, orientation}, kOrientation, "DS"},
                          {{shared, transform}, kIntercept, "DS"},
                          {{shared, transform}, kSlope, "DS"},
                          {{}, kFrames, "IS"}},
                         {{shared, measures}, {shared, transform}, {perFrame, position}}});
    }
    return cases;
}

} // namespace

// Every file either is refused by the check or is read and decoded without the
// process ending.
TEST(ImageHelperProbe, NoSopClassBranchAbortsOnMissingOrOddGeometryAttributes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int files = 0;
    int refused = 0;
    std::vector<QByteArray> passed;
    std::vector<std::string> passedNames;
    for (const SopClassCase& c : sopClassCases()) {
        // The unchanged file comes first and acts as the control: if it were refused, the refusals
        // of its variants would say nothing about the changed attribute.
        std::vector<Mutation> mutations = {{"as made", [](gdcm::DataSet&) {}}};
        for (const Place& p : c.places)
            for (Mutation& m : mutationsOf(p))
                mutations.push_back(std::move(m));
        for (const auto& s : c.sequences)
            for (Mutation& m : sequenceMutationsOf(s))
                mutations.push_back(std::move(m));
        for (const Mutation& m : mutations) {
            const std::string name = std::string(c.name) + ": " + m.name;
            SCOPED_TRACE(name);
            factory::DicomImageOptions o = c.options;
            // The options may already carry an edit of their own. It runs first, so that the
            // change is made to the finished data set and is not overwritten.
            const auto previous = o.editDataSet;
            o.editDataSet = [previous, m](gdcm::DataSet& ds) {
                if (previous)
                    previous(ds);
                m.apply(ds);
            };
            const factory::DicomFile file = factory::writeDicomImage(dir.path(), QStringLiteral("f%1.dcm").arg(files++), o);
            // The structural check runs here in the test process, while reading with GDCM is left
            // to the child processes.
            const data::dicom::DicomFileCheckResult check = data::dicom::checkDicomFileStructure(file.path);
            if (m.name == "as made") {
                // The one base file GDCM cannot survive: the real-world RT Dose that took imports down.
                if (std::string(c.name) == "RT Dose without Number of Frames") {
                    EXPECT_FALSE(check.ok);
                    EXPECT_EQ(check.reason,
                              QStringLiteral("RT Dose with a Grid Frame Offset Vector but no Number of Frames"));
                } else {
                    EXPECT_TRUE(check.ok) << check.reason.toStdString();
                }
            }
            // A refused file is not read at all, but it must come with a reason. It still counts
            // in files, which the limit at the end is measured against.
            if (!check.ok) {
                ++refused;
                EXPECT_FALSE(check.reason.isEmpty());
                continue;
            }
            // The two lists grow together, so an index returned by the child runs finds the name
            // of its file.
            passed.push_back(file.path.toUtf8());
            passedNames.push_back(name);
        }
    }
    // Reading waits until all files are written, so one call covers the lot. ADD_FAILURE does not
    // stop the test, so each deadly file is named in a single run.
    for (const size_t deadly : filesThatEndTheProcess(passed))
        ADD_FAILURE() << "GDCM ended the process on " << (deadly < passedNames.size() ? passedNames[deadly] : "?");
    // Refusals are for what GDCM cannot survive, not the common oddities.
    EXPECT_LT(refused, files / 4) << refused << " of " << files;
}
