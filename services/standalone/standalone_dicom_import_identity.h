#pragma once

// Whose images a file holds, and so which study and series of the library it joins.
//
// A study of the library is one patient's: a Study Instance UID that another patient's files
// carry too (an anonymiser's or a copied study's) does not make their images one study. A series
// is one study's: a Series Instance UID that files of another study (or of another patient) carry
// too does not make their images one series. The patient is told by the file itself, its Patient
// ID and Patient's Name together (the name as patientIdentityOf reads it); an empty value matches
// only an empty value.
//
// The library files a study and a series under its own UID where that key is free or already
// holds the same patient's study (the same study's series). A file whose UID is held by another
// one's study or series gets a key of its own, its UID followed by "~" and a hash of whose it is;
// the same files always get the same keys, so importing them again changes nothing (also once the
// other owner's images are deleted), and a later file of that patient and study joins the series
// the earlier ones made. The file's own UIDs are not changed: its managed copy is named by them and
// they stay in the file.
//
// An instance is filed under its SOP Instance UID unless an image of another patient holds that
// UID: then it gets a key of its own in the same way (and its managed copy is named by that key),
// so neither patient's image replaces the other's. Whose the held image is, its stored file says
// (rows an earlier version filed under another patient's series do not). The same patient's file
// under a held SOP Instance UID is that instance again and takes its place, in whichever series.

#include "services/models/patient_identity.h"
#include "services/standalone/standalone_dicom_database_records.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace services::standalone::detail {

using services::models::PatientIdentity;
using services::models::patientIdentityOf;

// A key of the library for a UID whose plain key is held by another owner: the UID, "~" and 16
// hexadecimal digits of the SHA-256 of the owner text (and, from round 2 on, the round).
QString ownedLibraryKey(const QString& uid, const QString& owner, int round = 1);

// Gives each file's record the keys of the study and series it joins (in the import's order, so
// the first owner of a UID keeps the UID as its key). Rows the library holds are looked up once
// each through the two functions; what this import gave out is remembered, as its rows may not be
// stored yet.
class LibraryIdentity {
public:
    // Patient ID and name of the study row of a key; nothing when there is none.
    using StudyLookup = std::function<std::optional<PatientIdentity>(const QString& studyKey)>;
    // The study key of the series row of a key; nothing when there is none.
    using SeriesLookup = std::function<std::optional<QString>(const QString& seriesKey)>;
    // The series key of each instance row of the keys (keys without a row left out).
    using InstanceLookup = std::function<QHash<QString, QString>(const QList<QString>& instanceKeys)>;
    // The patient the stored file of the instance row of a key names; nothing when it cannot tell.
    using StoredPatientLookup = std::function<std::optional<PatientIdentity>(const QString& instanceKey)>;

    LibraryIdentity(StudyLookup studies, SeriesLookup series, InstanceLookup instances,
                    StoredPatientLookup storedPatients);

    // Sets record.studyInstanceUid, record.seriesInstanceUid and record.sopInstanceUid (the
    // file's UIDs on entry) to the library's keys. False, the record unchanged, when every key it
    // could take is held by another owner (not met in practice: only a hash collision does it).
    bool assign(StandaloneDicomInstanceRecord& record);

private:
    static constexpr int kRounds = 8;

    enum class Hold { Free, Own, Other };
    // The key of the UID for an owner: the one the owner holds, else the first free one; empty
    // when every key is another owner's.
    static QString keyFor(const QString& uid, const QString& ownerText,
                          const std::function<Hold(const QString&)>& holdOf);

    std::optional<PatientIdentity> studyOwner(const QString& key);
    std::optional<QString> seriesOwner(const QString& key);
    struct InstanceOwner {
        QString seriesKey;
        bool patientKnown = false; // looked up (or given out by this import)
        std::optional<PatientIdentity> patient;
    };
    // The owner of each key, looked up together for those not known yet; nothing where free.
    void lookUpInstanceOwners(const QList<QString>& keys);
    std::optional<InstanceOwner>& instanceOwner(const QString& key);
    // Whether the image holding the key is the file's: of its series, or of its patient.
    bool sameInstance(const QString& key, InstanceOwner& owner, const QString& seriesKey,
                      const PatientIdentity& patient);

    StudyLookup lookUpStudy;
    SeriesLookup lookUpSeries;
    InstanceLookup lookUpInstance;
    StoredPatientLookup lookUpStoredPatient;
    QHash<QString, std::optional<PatientIdentity>> studies; // key -> patient, or free
    QHash<QString, std::optional<QString>> series;          // key -> study key, or free
    QHash<QString, std::optional<InstanceOwner>> instances; // key -> owner, or free
};

} // namespace services::standalone::detail
