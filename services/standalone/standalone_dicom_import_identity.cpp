#include "services/standalone/standalone_dicom_import_identity.h"

#include <QCryptographicHash>

#include <utility>

namespace services::standalone::detail {

QString ownedLibraryKey(const QString& uid, const QString& owner, int round)
{
    QByteArray text = owner.toUtf8();
    if (round > 1)
        text += '\n' + QByteArray::number(round);
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    return uid + QLatin1Char('~') + QString::fromLatin1(digest.left(8).toHex());
}

LibraryIdentity::LibraryIdentity(StudyLookup studies, SeriesLookup series, InstanceLookup instances,
                                 StoredPatientLookup storedPatients)
    : lookUpStudy(std::move(studies))
    , lookUpSeries(std::move(series))
    , lookUpInstance(std::move(instances))
    , lookUpStoredPatient(std::move(storedPatients))
{
}

std::optional<PatientIdentity> LibraryIdentity::studyOwner(const QString& key)
{
    auto found = studies.find(key);
    if (found == studies.end())
        found = studies.insert(key, lookUpStudy(key));
    return *found;
}

std::optional<QString> LibraryIdentity::seriesOwner(const QString& key)
{
    auto found = series.find(key);
    if (found == series.end())
        found = series.insert(key, lookUpSeries(key));
    return *found;
}

void LibraryIdentity::lookUpInstanceOwners(const QList<QString>& keys)
{
    QList<QString> unknown;
    for (const QString& key : keys)
        if (!instances.contains(key))
            unknown.append(key);
    if (unknown.isEmpty())
        return;
    const QHash<QString, QString> held = lookUpInstance(unknown);
    for (const QString& key : std::as_const(unknown)) {
        const auto found = held.constFind(key);
        instances.insert(key, found == held.cend() ? std::nullopt : std::optional(InstanceOwner{*found}));
    }
}

std::optional<LibraryIdentity::InstanceOwner>& LibraryIdentity::instanceOwner(const QString& key)
{
    lookUpInstanceOwners({key});
    return instances[key];
}

bool LibraryIdentity::sameInstance(const QString& key, InstanceOwner& owner, const QString& seriesKey,
                                   const PatientIdentity& patient)
{
    if (owner.seriesKey == seriesKey)
        return true;
    // Read only when the UID is held elsewhere, which is rare: most files are new or come again.
    if (!owner.patientKnown) {
        owner.patientKnown = true;
        if (const std::optional<PatientIdentity> stored = lookUpStoredPatient(key))
            owner.patient = patientIdentityOf(stored->id, stored->name);
    }
    // A held image whose file cannot be read (gone, damaged) is replaced, as any held instance was.
    return !owner.patient || *owner.patient == patient;
}

bool LibraryIdentity::assign(StandaloneDicomInstanceRecord& record)
{
    const PatientIdentity patient = patientIdentityOf(record.patientId, record.patientName);
    // The owner texts hold what tells the owners apart, each part on a line of its own.
    const QString patientText = QStringLiteral("patient\n%1\n%2").arg(patient.id, patient.name);
    QString studyKey;
    for (int round = 0; round < kRounds && studyKey.isEmpty(); ++round) {
        const QString key =
            round == 0 ? record.studyInstanceUid : ownedLibraryKey(record.studyInstanceUid, patientText, round);
        const std::optional<PatientIdentity> owner = studyOwner(key);
        if (!owner || patientIdentityOf(owner->id, owner->name) == patient)
            studyKey = key;
    }
    if (studyKey.isEmpty())
        return false;
    const QString studyText = QStringLiteral("study\n") + studyKey;
    QString seriesKey;
    for (int round = 0; round < kRounds && seriesKey.isEmpty(); ++round) {
        const QString key =
            round == 0 ? record.seriesInstanceUid : ownedLibraryKey(record.seriesInstanceUid, studyText, round);
        const std::optional<QString> owner = seriesOwner(key);
        if (!owner || *owner == studyKey)
            seriesKey = key;
    }
    if (seriesKey.isEmpty())
        return false;
    // Taken: the files after this one find them held.
    studies.insert(studyKey, patient);
    series.insert(seriesKey, studyKey);
    // One patient's images under one SOP Instance UID are one instance, in whichever series.
    const QString instanceText = QStringLiteral("instance\n") + patientText;
    const QString ownKey = ownedLibraryKey(record.sopInstanceUid, instanceText, 1);
    lookUpInstanceOwners({record.sopInstanceUid, ownKey});
    QString instanceKey;
    // Filed under a key of its own by an earlier import, the image stays there.
    if (std::optional<InstanceOwner>& owner = instanceOwner(ownKey);
        owner && sameInstance(ownKey, *owner, seriesKey, patient))
        instanceKey = ownKey;
    for (int round = 0; round < kRounds && instanceKey.isEmpty(); ++round) {
        const QString key =
            round == 0 ? record.sopInstanceUid : ownedLibraryKey(record.sopInstanceUid, instanceText, round);
        std::optional<InstanceOwner>& owner = instanceOwner(key);
        if (!owner || sameInstance(key, *owner, seriesKey, patient))
            instanceKey = key;
    }
    if (instanceKey.isEmpty())
        return false;
    instances.insert(instanceKey, InstanceOwner{seriesKey, true, patient});
    record.studyInstanceUid = studyKey;
    record.seriesInstanceUid = seriesKey;
    record.sopInstanceUid = instanceKey;
    return true;
}

} // namespace services::standalone::detail
