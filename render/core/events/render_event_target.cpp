/*
 * Keeps event registrations and their handles in step. A handle carries the shared table, the
 * event type and the listener id, and giving it up takes that entry out of the table even when the
 * target is gone. Each release also advances a counter, which makes a running dispatch look
 * listeners up through isRegistered before calling them. Listener ids start at 1, so an id of 0
 * marks a handle with nothing left to release.
 */
#include "render/core/events/render_event_target.h"

#include <algorithm>

namespace render::events {

RenderEventTarget::RenderEventTarget()
    : state(std::make_shared<InternalState>())
{
}

// Drops only the target's share: Subscriptions held elsewhere keep the table alive.
RenderEventTarget::~RenderEventTarget() = default;

bool RenderEventTarget::isRegistered(const InternalState& table, std::type_index type, int id)
{
    const auto found = table.listeners.find(type);
    if (found == table.listeners.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [id](const ListenerEntry& entry) { return entry.id == id; });
}

RenderEventTarget::Subscription::Subscription(std::shared_ptr<InternalState> state, std::type_index type, int id)
    : state(std::move(state))
    , type(type)
    , id(id)
{
}

RenderEventTarget::Subscription::Subscription(Subscription&& other) noexcept
    : state(std::move(other.state))
    , type(other.type)
    , id(std::exchange(other.id, 0))
{
}

RenderEventTarget::Subscription& RenderEventTarget::Subscription::operator=(Subscription&& other) noexcept
{
    // Without this check a self-move would release the live registration.
    if (this == &other)
        return *this;
    // The registration held so far must leave the table before state, type and id are overwritten,
    // because nothing else here could find its entry.
    release();
    state = std::move(other.state);
    type = other.type;
    id = std::exchange(other.id, 0);
    return *this;
}

RenderEventTarget::Subscription::~Subscription()
{
    release();
}

void RenderEventTarget::Subscription::release()
{
    if (id < 1 || !state)
        return;
    const auto found = state->listeners.find(type);
    if (found != state->listeners.end()) {
        auto& entries = found->second;
        const int releasedId = id;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [releasedId](const ListenerEntry& entry) { return entry.id == releasedId; }),
                      entries.end());
    }
    ++state->releaseCount;
    id = 0;
}

} // namespace render::events
