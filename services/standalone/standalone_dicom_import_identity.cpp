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

QString LibraryIdentity::keyFor(const QString& uid, const QString& ownerText,
                                const std::function<Hold(const QString&)>& holdOf)
{
    // What the owner holds already: the UID, or the key of its own that an earlier import gave
    // it (kept when the UID has come free since, so its rows and what hangs on them stay).
    const QString own = ownedLibraryKey(uid, ownerText, 1);
    if (holdOf(uid) == Hold::Own)
        return uid;
    if (holdOf(own) == Hold::Own)
        return own;
    for (int round = 0; round < kRounds; ++round) {
        const QString key = round == 0 ? uid : ownedLibraryKey(uid, ownerText, round);
        if (holdOf(key) == Hold::Free)
            return key;
    }
    return QString();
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
    const QString studyKey = keyFor(record.studyInstanceUid, patientText, [&](const QString& key) {
        const std::optional<PatientIdentity> owner = studyOwner(key);
        if (!owner)
            return Hold::Free;
        return patientIdentityOf(owner->id, owner->name) == patient ? Hold::Own : Hold::Other;
    });
    if (studyKey.isEmpty())
        return false;
    const QString seriesKey =
        keyFor(record.seriesInstanceUid, QStringLiteral("study\n") + studyKey, [&](const QString& key) {
            const std::optional<QString> owner = seriesOwner(key);
            if (!owner)
                return Hold::Free;
            return *owner == studyKey ? Hold::Own : Hold::Other;
        });
    if (seriesKey.isEmpty())
        return false;
    // Taken: the files after this one find them held.
    studies.insert(studyKey, patient);
    series.insert(seriesKey, studyKey);
    // One patient's images under one SOP Instance UID are one instance, in whichever series.
    const QString instanceText = QStringLiteral("instance\n") + patientText;
    lookUpInstanceOwners({record.sopInstanceUid, ownedLibraryKey(record.sopInstanceUid, instanceText, 1)});
    const QString instanceKey = keyFor(record.sopInstanceUid, instanceText, [&](const QString& key) {
        std::optional<InstanceOwner>& owner = instanceOwner(key);
        if (!owner)
            return Hold::Free;
        return sameInstance(key, *owner, seriesKey, patient) ? Hold::Own : Hold::Other;
    });
    if (instanceKey.isEmpty())
        return false;
    instances.insert(instanceKey, InstanceOwner{seriesKey, true, patient});
    record.studyInstanceUid = studyKey;
    record.seriesInstanceUid = seriesKey;
    record.sopInstanceUid = instanceKey;
    return true;
}

} // namespace services::standalone::detail
