#pragma once

#include "data/dicom/metadata/modules.h"

#include <QList>
#include <QReadWriteLock>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace data::dicom {

// Answers one module (type key) of one image, or nothing to pass the question on.
// Called concurrently from the GUI thread and pool threads, with the registry's read
// lock held: it must be thread-safe and must not call MetaData::addProvider.
using MetaDataProvider =
    std::function<std::optional<ModuleMetadata>(const QString& typeKey, const QString& imageId)>;

// Registry of metadata providers: a query asks them from the highest priority down
// and returns the first answer.
class MetaData {
public:
    struct ProviderEntry {
        int priority = 0;
        MetaDataProvider provider;
    };

    static MetaData& instance();

    // Starts with the data-set providers registered. The process uses instance();
    // a separate registry is only useful to exercise the ordering in isolation.
    MetaData();
    MetaData(const MetaData&) = delete;
    MetaData& operator=(const MetaData&) = delete;

    // Higher priority is asked earlier; equal priorities keep registration order.
    // An empty function is ignored. Registering from inside a provider (that is,
    // while a query of this registry runs on the calling thread) would wait for the
    // read lock that thread holds; it is refused with a warning instead.
    void addProvider(MetaDataProvider provider, int priority);

    // Exceptions thrown by a provider pass through to the caller.
    std::optional<ModuleMetadata> get(const QString& typeKey, const QString& imageId) const;

    template <typename T>
    std::optional<T> get(const QString& imageId) const
    {
        if (imageId.isEmpty())
            return std::nullopt;
        auto answer = get(QString::fromLatin1(moduleTypeKey<T>()), imageId);
        if (!answer)
            return std::nullopt;
        if (auto* record = std::get_if<T>(&*answer))
            return std::move(*record);
        return std::nullopt;
    }

    void registerDefaultProviders();

private:
    mutable QReadWriteLock lock;
    QList<ProviderEntry> providers;
};

} // namespace data::dicom
