#include "cli/start_up.h"

#include "format/sigmf_meta.h"
#include "settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Returns the set of the signals that stop a run.
sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals)
        sigaddset(&set, sig);
    return set;
}

// Removes the temporary metadata, then ends the process by the same signal
// with its default action, so the caller sees the signal's status.
void on_stop_signal(int sig)
{
    metadata_discard_from_signal();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(sig, &default_action, nullptr);
    // The signal stays blocked while this handler runs and is delivered, with
    // its default action, as soon as the handler returns.
    raise(sig);
}

} // namespace

// Opens /dev/null on each closed standard descriptor and notes which were closed.
bool fill_closed_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so open gives this very number.
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            return false;
        if (null_fd != fd) {
            const bool moved = dup2(null_fd, fd) == fd;
            close(null_fd);
            if (!moved)
                return false;
        }
        if (fd == STDIN_FILENO)
            settings.stdin_was_closed = true;
        if (fd == STDOUT_FILENO)
            settings.stdout_was_closed = true;
    }
    return true;
}

// Ignores SIGXFSZ and installs the cleanup handler for the stop signals.
void install_signal_handlers()
{
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // A second stop signal waits until the first has done its cleanup.
    action.sa_mask = stop_signal_set();
    for (const int sig : stop_signals) {
        struct sigaction previous {};
        // A signal ignored on entry (nohup, a background job) stays ignored.
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

// Blocks the stop signals in the calling thread.
void hold_stop_signals()
{
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Unblocks the stop signals in the calling thread.
void release_stop_signals()
{
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
