#include "PipeWireConnection.h"

#include <cerrno>
#include <cstring>

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RealtimeThreads.h"
#include "kit/PlatformThread.h"

namespace zentavo::pipewire {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char DEFAULT_REMOTE[] = "pipewire-0";
// The context's data thread, which the library starts and where a capture's stream processes.
constexpr char DATA_THREAD_NAME[] = "pw-data-loop";

// Names the context's data thread from that thread itself (the library gives it no name), so that
// tools tell it from the main thread. Nothing waits for it: the name is set once the loop runs.
void nameDataThread(pw_context* context) {
    pw_data_loop* dataLoop = pw_context_get_data_loop(context);
    if (!dataLoop) return;
    pw_loop_invoke(pw_data_loop_get_loop(dataLoop),
                   [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) {
                       platform::nameThisThread(DATA_THREAD_NAME);
                       return 0;
                   },
                   SPA_ID_INVALID, nullptr, 0, false, nullptr);
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends before it.
int millisecondsUntil(Clock::time_point deadline) {
    // Rounding down would turn the last 0.4 ms into 0, which runUntil takes as the timeout; here
    // it becomes 1. The 60000 cap keeps the value within an int, and a longer wait goes on in the
    // caller's next turn.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

}  // namespace

std::string ServerAddress::name() const {
    const std::string socketName = remote.empty() ? DEFAULT_REMOTE : remote;
    if (socketName.starts_with("/")) return socketName;
    return runtimeFolder.empty() ? socketName + " (no runtime folder is set)" : socketName + " (in " + runtimeFolder + ")";
}

std::string ServerAddress::folder() const {
    // With "/run/x/pw" this gives "/run/x". The max keeps the slash of a socket directly under the
    // root: for "/pw" rfind gives 0, and the length of 1 gives "/" instead of an empty string.
    if (remote.starts_with("/")) return remote.substr(0, std::max<std::size_t>(remote.rfind('/'), 1));
    return runtimeFolder;
}

std::string ServerAddress::socket() const {
    const std::string socketName = remote.empty() ? DEFAULT_REMOTE : remote;
    if (socketName.starts_with("/")) return socketName;
    // Unlike name(), which must always have something to print, this returns an empty string
    // without a folder, and open() tests for that before it looks at the file system.
    return runtimeFolder.empty() ? "" : runtimeFolder + "/" + socketName;
}

platform::Outcome<std::unique_ptr<Connection>> Connection::open(const ServerAddress& address) {
    using platform::Problem;
    const Clock::time_point begun = Clock::now();
    pw_init(nullptr, nullptr);
    std::unique_ptr<Connection> connection(new Connection(address));
    Connection& c = *connection;
    c.mainLoop = pw_main_loop_new(nullptr);
    if (!c.mainLoop) {
        return Problem{std::string("cannot make a loop: ") + std::strerror(errno)};
    }
    c.pwLoop = pw_main_loop_get_loop(c.mainLoop);
    pw_loop_enter(c.pwLoop);
    // The configuration loads module-rt, which gives the context's data thread (where a capture's
    // stream processes) realtime priority where the system allows it, directly or through RTKit,
    // and leaves it as it is otherwise.
    c.pwContext = pw_context_new(c.pwLoop, realtimeClientProperties(), 0);
    if (!c.pwContext) {
        return Problem{std::string("cannot make a context: ") + std::strerror(errno)};
    }
    nameDataThread(c.pwContext);
    c.pwCore = pw_context_connect(c.pwContext, nullptr, 0);
    if (!c.pwCore) {
        const int failure = errno;
        // The library reports a missing socket as "Host is down": say what is missing.
        const std::string socket = address.socket();
        struct stat found {};
        if (socket.empty()) return Problem{"no runtime folder is set, so there is no socket to connect to"};
        if (::lstat(socket.c_str(), &found) != 0) return Problem{"there is no socket " + socket + " (no server runs there)"};
        if (failure == ECONNREFUSED) return Problem{"nothing listens on " + socket + " (a server that ended left it)"};
        return Problem{std::strerror(failure)};
    }
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, std::uint32_t id, int seq) {
            auto* self = static_cast<Connection*>(data);
            if (id == PW_ID_CORE && seq == self->pendingSync) self->syncDone = true;
        };
        e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
            auto* self = static_cast<Connection*>(data);
            const std::string text = std::string(message ? message : "") + " (" + std::strerror(-res) + ")";
            if (id == PW_ID_CORE && res == -EPIPE) {
                if (self->lost.empty()) self->lost = "the connection was closed";
            } else {
                self->errors[id] = text;
            }
        };
        return e;
    }();
    pw_core_add_listener(c.pwCore, &c.coreListener, &events, &c);
    c.registry = pw_core_get_registry(c.pwCore, PW_VERSION_REGISTRY, 0);
    c.mirror = std::make_unique<Graph>(c.registry);
    // Everything the registry holds, then every bound object's properties. The first answer must
    // come within CONNECT_TIMEOUT of the start; after it the server is alive and gets longer.
    if (!c.roundTrip(std::chrono::milliseconds(millisecondsUntil(begun + CONNECT_TIMEOUT)))) {
        return Problem{c.lost.empty() ? "it did not answer within " + std::to_string(CONNECT_TIMEOUT.count()) + " ms" : c.lost};
    }
    const Clock::time_point deadline = Clock::now() + MIRROR_TIMEOUT;
    while (!c.mirror->complete()) {
        if (!c.roundTrip(std::chrono::milliseconds(millisecondsUntil(deadline)))) {
            return Problem{c.lost.empty() ? "it did not describe its graph within " + std::to_string(MIRROR_TIMEOUT.count()) + " ms"
                                          : c.lost};
        }
    }
    return connection;
}

Connection::~Connection() {
    // The mirror was made on the registry, so it goes first; the registry is a proxy of the core
    // and must go before the core is disconnected.
    mirror.reset();
    if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (pwCore) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(pwCore);
    }
    if (pwContext) pw_context_destroy(pwContext);
    if (pwLoop) pw_loop_leave(pwLoop);
    if (mainLoop) pw_main_loop_destroy(mainLoop);
}

bool Connection::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // The condition is tested before the loss and the deadline, so a result that is already there
    // counts even if the connection has just ended. One iteration may return early or handle
    // unrelated events, hence the loop.
    while (!done()) {
        if (!lost.empty()) return false;
        const int wait = millisecondsUntil(deadline);
        if (wait == 0) return false;
        pw_loop_iterate(pwLoop, wait);
    }
    return true;
}

bool Connection::roundTrip(std::chrono::milliseconds timeout) {
    // Cleared before the request is sent, or the previous round trip's answer would end this one.
    syncDone = false;
    pendingSync = pw_core_sync(pwCore, PW_ID_CORE, pendingSync);
    return runUntil([this] { return syncDone; }, timeout);
}

std::optional<std::string> Connection::errorFor(std::uint32_t proxyId) const {
    const auto found = errors.find(proxyId);
    if (found == errors.end()) return std::nullopt;
    return found->second;
}

int Connection::descriptor() const { return pw_loop_get_fd(pwLoop); }

bool Connection::handleWaiting() {
    if (lost.empty()) pw_loop_iterate(pwLoop, 0);
    return lost.empty();
}

}  // namespace zentavo::pipewire
