#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace velmora::test::gl {

// Every window put on the screen as a top-level window of the X display (a child of its root),
// as the X server reports each mapping to a connection of the watch's own: a window shown and
// gone again between two looks is still seen. Construct before the action, poll on each turn.
class TopLevelWatch {
public:
    struct Seen {
        unsigned long window = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        long long pid = -1; // _NET_WM_PID; -1 when the window was gone before it could be read
        QString name;
    };

    TopLevelWatch();
    ~TopLevelWatch();
    TopLevelWatch(const TopLevelWatch&) = delete;
    TopLevelWatch& operator=(const TopLevelWatch&) = delete;

    bool isValid() const;
    // Takes in what the server has reported up to now.
    void poll();
    // Each mapping seen, in order.
    const std::vector<Seen>& mapped() const { return seen; }
    // Of those, the ones of this process: its process id, or, for a window gone before that could
    // be read, created by the connection that also made `knownWindow` (a window of this process).
    std::vector<Seen> mappedByThisProcess(unsigned long knownWindow) const;
    QString describe(const Seen& window) const;

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
    std::vector<Seen> seen;
};

} // namespace velmora::test::gl
