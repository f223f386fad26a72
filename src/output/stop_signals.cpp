// The stop signals' handler and the holding off of them. The handler runs
// with no caller to hand it anything, so it reads the one global of the
// converter's run state: lock-free atomics that tell it the side files it
// must remove, which their owner sets before it opens any of them, and,
// for a recorded stream, the pipe that ends the stream and the signal that
// did.

#include "output/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>

namespace {

// Every signal whose default action ends the process without a crash: each
// one would otherwise leave a named temporary file behind.
const int stop_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                            SIGUSR2, SIGPOLL, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGSTKFLT};

// The only global the run keeps: what the handler removes, and how it ends a stream.
struct stop_state_t {
    std::atomic<const stop_cleanup_t *> cleanup{nullptr};
    std::atomic<int> end_fd{-1};      // written to end the stream; -1 while stops end the process
    std::atomic<int> stopped_by{0};   // the signal that ended the stream
};
stop_state_t stop_state;
static_assert(std::atomic<const stop_cleanup_t *>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read from a signal handler");

// Tells whether a signal asks a recording to end, rather than the process.
bool ends_recording(int sig)
{
    return sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
}

// Ends the stream for the first such signal; false when the signal is to end the process.
bool end_stream(int sig)
{
    const int fd = stop_state.end_fd.load();
    int none = 0;
    if (fd < 0 || !ends_recording(sig) || !stop_state.stopped_by.compare_exchange_strong(none, sig))
        return false;
    const int error = errno;
    const char byte = 1;
    // The pipe is empty and never read before the stream ends, so this cannot fail or wait.
    (void)!write(fd, &byte, 1);
    errno = error;
    return true;
}

// Returns the set of the signals that stop a run.
sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals)
        sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&set, sig);
    return set;
}

// Removes the temporary files, then ends the process by the same signal
// with its default action, so the caller sees the signal's status.
void on_stop_signal(int sig)
{
    if (end_stream(sig))
        return;
    const stop_cleanup_t *cleanup = stop_state.cleanup.load();
    if (cleanup != nullptr)
        for (size_t k = 0; k < cleanup->count; ++k)
            if (cleanup->files[k] != nullptr)
                side_file_discard_from_signal(*cleanup->files[k]);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(sig, &default_action, nullptr);
    // The signal stays blocked while this handler runs and is delivered, with
    // its default action, as soon as the handler returns.
    raise(sig);
}

// Installs the cleanup handler for one signal whose action is the default.
void handle_stop_signal(int sig, const struct sigaction &action)
{
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
        (previous.sa_flags & SA_SIGINFO) == 0)
        sigaction(sig, &action, nullptr);
}

} // namespace

// Ignores SIGXFSZ and installs the cleanup handler for the stop signals.
void install_signal_handlers()
{
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // A second stop signal waits until the first has done its cleanup. A
    // signal that ends the stream returns, and the calls it broke go on.
    action.sa_mask = stop_signal_set();
    action.sa_flags = SA_RESTART;
    for (const int sig : stop_signals)
        handle_stop_signal(sig, action);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        handle_stop_signal(sig, action);
}

void set_stop_cleanup(const stop_cleanup_t *cleanup)
{
    stop_state.cleanup.store(cleanup);
}

void hold_stop_signals()
{
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals()
{
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int end_stream_on_stop()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    stop_state.end_fd.store(ends[1]);
    return ends[0];
}

int stream_stop_signal()
{
    return stop_state.stopped_by.load();
}
