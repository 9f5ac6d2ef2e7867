#pragma once
// How a running capture is asked to stop: SIGTERM or SIGINT, or the loss of the reader of its
// samples. Each request wakes the main loop (MainLoop.h), which ends the capture in order on the
// main thread; where nothing needs undoing first, a stop signal ends the process at once instead.
//
// The request travels through a pipe: writing one byte is all a signal handler may safely do,
// and the main loop waits for the pipe beside everything else it waits for.

namespace zentavo::mic {

class StopRequests {
public:
    // The pipe, both ends non-blocking and closed on exec. A pipe that cannot be made leaves the
    // descriptor -1: the stop signals then end the process at once.
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Readable once a stop was asked for.
    int descriptor() const { return readEnd; }
    // From any thread: asks the main loop to stop.
    void request() const;
    // Empties the pipe; whether a stop was asked for since the last call.
    bool takeRequests() const;

    // From now on SIGTERM and SIGINT ask here, or, with `endAtOnce`, end the process with status
    // 0 at once. They are unblocked on the calling thread only (the capture holds them blocked on
    // every other): one that came before is handled at once. For the one object of the process
    // that handles them.
    void takeStopSignals(bool endAtOnce) const;

private:
    int readEnd = -1;
    int writeEnd = -1;
};

}  // namespace zentavo::mic
