// The live monitor of a run (--monitor): an HTTP server on threads of its
// own that shows the run while it goes on, with its figures for Prometheus
// at /metrics, a page at / and the page's updates at /events. The writer
// thread only hands it figures and now and then a page of samples, under a
// short lock; the monitor's threads make the waterfall's rows and serve.
#pragma once

#include "engine/engine.h"
#include "output/segmenter.h"
#include "settings.h"
#include "timing/stream_decoder.h"

#include <cstdint>

struct monitor_state_t;

// main's handle on the monitor, from before the input is opened to the end
// of the run: zero-initialised, with listen_fd -1, before monitor_listen.
struct monitor_t {
    int listen_fd;           // the socket listened on, until the server takes it; -1 for none
    monitor_state_t *state;  // the figures, buffers and threads, once started; null for none
    void *library;           // the HTTP library, loaded for the run
};

// Tells whether this build can serve a monitor at all.
bool monitor_available();

// Loads the HTTP library and listens where --monitor says, before anything
// else is opened, and tells where on standard error; does nothing without
// --monitor. False, with the reason printed, when the library cannot be
// loaded or the address cannot be listened on (a port in use, an address
// not of this machine).
bool monitor_listen(monitor_t &monitor, const settings_t &settings);

// Allocates every buffer the monitor needs, plans its transform and starts
// its threads and the server on the socket listened on: before any
// converter runs, with the stop signals held, so that its threads never
// take them. Does nothing without a socket. False, with the reason
// printed, when memory or threads cannot be had.
bool monitor_start(monitor_t &monitor, const settings_t &settings);

// Sets the hook through which the writer hands the monitor its figures and pages.
void monitor_set_hooks(monitor_t &monitor, engine_hooks_t &hooks);

// Has the monitor count the decided marker edges and show the PPS from the
// run's decoder, whose live clock it then keeps; when keeps_edges is
// false, the run needs no edge at its end, so the decided ones are let go.
void monitor_follow_decoder(monitor_t &monitor, stream_decoder_t &decoder, bool keeps_edges);

// Has the monitor show the index and size of the recording being written
// by a run cut into recordings.
void monitor_follow_segments(monitor_t &monitor, const segmenter_t &segments);

// Tells the monitor the name of the recording that opens, the last one
// being closed; on the writer's thread. The name is copied.
void monitor_set_recording(monitor_t &monitor, const char *name);

// Tells the monitor the run's totals once the conversion is over and its
// files are closed, the outliers the fit of the whole run left out, which
// no live count knows (0 without one), and that the run has ended; the
// decoder is to have been finished, so that the last edges are counted.
void monitor_finish(monitor_t &monitor, const run_totals_t &totals, uint64_t outliers);

// Sends the last update to the clients, stops the server and the threads
// and gives back what the monitor holds. Takes a monitor never started.
void monitor_stop(monitor_t &monitor);
