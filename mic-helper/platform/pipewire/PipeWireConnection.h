#pragma once
// The connection to the PipeWire server: the server PIPEWIRE_REMOTE names, else the default one
// (libpipewire finds it from its environment, as every client of the server does; the helper's
// settings give the same address for the messages and the socket checks here).
// Its loop runs on the thread that calls into it (the main thread), never on a thread of its own,
// so the graph and every object made through it are touched from that thread alone; only the
// realtime data thread of a capture's filter runs elsewhere. Every wait has a deadline.

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "AudioHardware.h"
#include "PipeWireGraph.h"
#include "kit/Outcome.h"

namespace zentavo::pipewire {

// How long a command waits for the server to answer at all: past this it counts as unreachable,
// so that a command answers within 2 s of a server that does not answer (frozen, say); the rest
// of the 2 s is the helper's own start and end.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{1200};
// Once it has answered, how long the server may take to describe the whole graph: it is alive,
// only slow (a busy machine).
inline constexpr std::chrono::milliseconds MIRROR_TIMEOUT{5000};
// How long one change (an object made or removed, a default set) may take to show in the graph.
inline constexpr std::chrono::milliseconds CHANGE_TIMEOUT{1500};

// Where the server is, as the helper's settings say.
struct ServerAddress {
    std::string remote;         // the socket's name in the runtime folder, or its path; empty: the default
    std::string runtimeFolder;  // the session's runtime folder; empty when none is set

    // The server named in messages: its socket's name and folder.
    std::string name() const;
    // The folder of the server's socket; empty when none is known.
    std::string folder() const;
    // The server's socket; empty when no runtime folder is set.
    std::string socket() const;
};

class Connection {
public:
    // Connects and mirrors the registry; the problem says why the server cannot be reached or
    // did not answer within CONNECT_TIMEOUT.
    static platform::Outcome<std::unique_ptr<Connection>> open(const ServerAddress& address);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pw_context* context() const { return pwContext; }
    pw_core* core() const { return pwCore; }
    pw_loop* loop() const { return pwLoop; }
    pw_registry* registryProxy() const { return registry; }
    Graph& graph() { return *mirror; }

    const ServerAddress& address() const { return where; }

    // Handles the server's events until `done` holds, `timeout` passes or the connection is lost;
    // whether `done` holds.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits until the server has handled everything sent so far and its answers are handled.
    bool roundTrip(std::chrono::milliseconds timeout = CHANGE_TIMEOUT);

    // Why the connection is gone; empty while it works.
    const std::string& lostReason() const { return lost; }
    // The error the server reported about the proxy with this id, if any.
    std::optional<std::string> errorFor(std::uint32_t proxyId) const;
    // Forgets it: proxy ids are reused, and a new proxy has had no error yet.
    void forgetError(std::uint32_t proxyId) { errors.erase(proxyId); }

    // The loop's descriptor: readable while the server's events wait to be handled.
    int descriptor() const;
    // Handles the events that are waiting, without waiting for more; false once the connection is lost.
    bool handleWaiting();

private:
    explicit Connection(ServerAddress where) : where(std::move(where)) {}

    ServerAddress where;

    pw_main_loop* mainLoop = nullptr;
    pw_loop* pwLoop = nullptr;
    pw_context* pwContext = nullptr;
    pw_core* pwCore = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    std::unique_ptr<Graph> mirror;
    int pendingSync = -1;
    bool syncDone = false;
    std::string lost;
    std::map<std::uint32_t, std::string> errors;
};

}  // namespace zentavo::pipewire
