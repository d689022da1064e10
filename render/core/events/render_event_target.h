#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace render::events {

// Typed publish/subscribe bus. Listeners subscribe to one event type and are called
// synchronously, in subscription order, for every event of exactly that type dispatched
// on the same target. Single-threaded: registration, release and dispatch on one target
// must not run concurrently.
class RenderEventTarget {
public:
    struct ListenerEntry {
        int id = 0;
        std::function<void(const void*)> callback;
    };

    // The listener table, shared by the target and every live Subscription, so a
    // Subscription may outlive its target safely.
    struct InternalState {
        std::unordered_map<std::type_index, std::vector<ListenerEntry>> listeners;
        int nextListenerId = 1;
        // Grows on every release; lets a running dispatch notice cheaply that a listener
        // it has not reached yet has been released.
        std::uint64_t releaseCount = 0;
    };

    // Handle of one registration. Releasing or destroying it unsubscribes. Move-only, so
    // exactly one handle can release a registration.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::shared_ptr<InternalState> state, std::type_index type, int id);
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

        // Removes the registration; a second call, or a call on a moved-from or empty
        // handle, does nothing.
        void release();

        bool isActive() const { return id > 0 && state != nullptr; }
        int listenerId() const { return id; }

    private:
        std::shared_ptr<InternalState> state;
        std::type_index type{typeid(void)};
        int id = 0;
    };

    RenderEventTarget();
    ~RenderEventTarget();
    RenderEventTarget(const RenderEventTarget&) = delete;
    RenderEventTarget& operator=(const RenderEventTarget&) = delete;

    // Subscribes a listener to events of type T. Nothing is called during registration.
    // An empty function registers nothing and yields an inactive handle.
    template <typename T>
    [[nodiscard]] Subscription addEventListener(std::function<void(const T&)> listener)
    {
        if (!listener)
            return {};
        const std::type_index type(typeid(T));
        auto& entries = state->listeners[type];
        const int id = state->nextListenerId++;
        entries.push_back(ListenerEntry{id, [fn = std::move(listener)](const void* event) {
                                            fn(*static_cast<const T*>(event));
                                        }});
        return Subscription(state, type, id);
    }

    // Calls every listener of T with the event. Listeners run from a copy of the list: one
    // added during the dispatch is first called by the next dispatch. One released during
    // the dispatch before being reached is skipped, so a listener may tear down another
    // subscriber without that subscriber being called afterwards. An exception thrown by
    // a listener stops the dispatch and reaches the caller.
    template <typename T>
    void dispatchEvent(const T& event) const
    {
        const std::type_index type(typeid(T));
        const auto found = state->listeners.find(type);
        if (found == state->listeners.end() || found->second.empty())
            return;
        // Kept locally: a listener may destroy the target that is dispatching.
        const std::shared_ptr<InternalState> table = state;
        const std::vector<ListenerEntry> snapshot = found->second;
        const std::uint64_t releasesBefore = table->releaseCount;
        for (const ListenerEntry& entry : snapshot) {
            if (!entry.callback)
                continue;
            if (table->releaseCount != releasesBefore && !isRegistered(*table, type, entry.id))
                continue;
            entry.callback(&event);
        }
    }

    // Listeners currently registered for T.
    template <typename T>
    std::size_t listenerCount() const
    {
        const auto found = state->listeners.find(std::type_index(typeid(T)));
        return found == state->listeners.end() ? 0 : found->second.size();
    }

    // Event types that ever had a listener on this target (an emptied list stays).
    std::size_t eventTypeCount() const { return state->listeners.size(); }

private:
    static bool isRegistered(const InternalState& table, std::type_index type, int id);

    std::shared_ptr<InternalState> state;
};

} // namespace render::events
