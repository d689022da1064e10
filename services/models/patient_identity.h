#pragma once

// A patient as a file names it: the Patient ID and the Patient's Name together. Neither alone
// tells a patient: one ID is given to others by other issuers and writers, and a name is shared.

#include <QString>
#include <QStringList>

namespace services::models {

struct PatientIdentity {
    QString id;
    // Components with their spaces simplified and case folded, empty ones at the end of each
    // group dropped, and empty groups at the end too: "Doe ^John^^" and "DOE^JOHN==" are "doe^john".
    QString name;
    bool operator==(const PatientIdentity& other) const = default;
};

inline PatientIdentity patientIdentityOf(const QString& patientId, const QString& patientName)
{
    // Writers differ in letter case, in padding the components and in the empty components and
    // groups (ideographic, phonetic) they leave at the end; none of that makes another patient.
    QStringList groups = patientName.split(u'=');
    for (QString& group : groups) {
        QStringList components = group.split(u'^');
        for (QString& component : components)
            component = component.simplified().toCaseFolded();
        while (!components.isEmpty() && components.last().isEmpty())
            components.removeLast();
        group = components.join(u'^');
    }
    while (!groups.isEmpty() && groups.last().isEmpty())
        groups.removeLast();
    return PatientIdentity{patientId.trimmed(), groups.join(u'=')};
}

} // namespace services::models
