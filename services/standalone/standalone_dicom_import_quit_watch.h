#pragma once

#include <QtGlobal>

#include <functional>
#include <mutex>
#include <unordered_map>

namespace services::standalone::detail {

// What the quit stops at once in the imports running now: their flush queues and their waits.
class QuitWatch {
public:
    static QuitWatch& instance()
    {
        static auto* watch = new QuitWatch; // never destroyed: a quit may come during the exit
        return *watch;
    }

    // Called at the quit, under the watch's lock: once removed, never again.
    quint64 add(std::function<void()> stop)
    {
        std::lock_guard lock(mutex);
        stops.emplace(++lastId, std::move(stop));
        return lastId;
    }
    void remove(quint64 id)
    {
        std::lock_guard lock(mutex);
        stops.erase(id);
    }
    void stopAll()
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, stop] : stops)
            stop();
    }

private:
    std::mutex mutex;
    std::unordered_map<quint64, std::function<void()>> stops;
    quint64 lastId = 0;
};

} // namespace services::standalone::detail
