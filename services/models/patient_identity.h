#pragma once

// A patient as a file names it: the Patient ID and the Patient's Name together. Neither alone
// tells a patient: one ID is given to others by other issuers and writers, and a name is shared.

#include <QString>
#include <QStringList>

namespace services::models {

struct PatientIdentity {
    QString id;
    // Components with their spaces simplified and case folded, empty ones at the end dropped:
    // "Doe ^John^^" is "doe^john".
    QString name;
    bool operator==(const PatientIdentity& other) const = default;
};

inline PatientIdentity patientIdentityOf(const QString& patientId, const QString& patientName)
{
    // Writers differ in letter case, in padding the components and in the empty components they
    // leave at the end; none of that makes another patient.
    QStringList components = patientName.split(u'^');
    for (QString& component : components)
        component = component.simplified().toCaseFolded();
    while (!components.isEmpty() && components.last().isEmpty())
        components.removeLast();
    return PatientIdentity{patientId.trimmed(), components.join(u'^')};
}

} // namespace services::models
