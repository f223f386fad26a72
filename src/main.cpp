// iqconv: converts a raw stream of coded I/Q words into binary samples or text lines.
#include "cli/command_line.h"
#include "cli/settings.h"
#include "diag/reports.h"
#include "pipeline/batch_driver.h"

int main(int argc, char **argv)
{
    parse_command_line(argc, argv);
    print_settings_echo();
    return run_batches();
}
