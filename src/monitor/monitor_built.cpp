// The answer of a build with the monitor to whether it serves one: a file
// of its own, so that the command line, which asks before anything is
// opened, brings in none of the monitor's code with it.

#include "monitor/monitor.h"

bool monitor_available()
{
    return true;
}
