#include "data/dicom/metadata/metadata_registry.h"

#include "data/dicom/metadata/dataset_providers.h"

#include <QReadLocker>
#include <QVarLengthArray>
#include <QWriteLocker>
#include <QtGlobal>

namespace data::dicom {

namespace {

// Registries whose query is running on this thread. addProvider consults it to refuse
// a registration that would deadlock on the read lock this thread already holds.
thread_local QVarLengthArray<const MetaData*, 4> queriesOnThisThread;

class QueryScope {
public:
    explicit QueryScope(const MetaData* registry) { queriesOnThisThread.append(registry); }
    ~QueryScope() { queriesOnThisThread.removeLast(); }
    QueryScope(const QueryScope&) = delete;
    QueryScope& operator=(const QueryScope&) = delete;
};

} // namespace

MetaData& MetaData::instance()
{
    static MetaData registry;
    return registry;
}

MetaData::MetaData()
{
    registerDefaultProviders();
}

void MetaData::addProvider(MetaDataProvider provider, int priority)
{
    if (!provider)
        return;
    if (queriesOnThisThread.contains(this)) {
        qWarning("MetaData::addProvider: 元数据查询进行中, 提供者不能在查询内注册, 已忽略 priority=%d", priority);
        return;
    }

    QWriteLocker locker(&lock);
    providers.append(ProviderEntry{priority, std::move(provider)});
    // Stable insertion of the new last entry: it goes behind every entry of equal priority.
    for (qsizetype i = providers.size() - 1; i > 0 && providers[i - 1].priority < providers[i].priority; --i)
        providers.swapItemsAt(i - 1, i);
}

std::optional<ModuleMetadata> MetaData::get(const QString& typeKey, const QString& imageId) const
{
    if (typeKey.isEmpty() || imageId.isEmpty())
        return std::nullopt;

    // Held across the provider calls, so the list cannot change under a running query.
    QReadLocker locker(&lock);
    QueryScope scope(this);
    for (const ProviderEntry& entry : providers) {
        if (!entry.provider)
            continue;
        if (auto answer = entry.provider(typeKey, imageId))
            return answer;
    }
    return std::nullopt;
}

void MetaData::registerDefaultProviders()
{
    addProvider(data::dicom::providers::createWadorsMetaDataProvider(), 10000);
    addProvider(data::dicom::providers::createWadouriMetaDataProvider(), 10000);
}

} // namespace data::dicom
