// The values of the command line's recording options: the sample rate,
// the centre frequency and the description's text; and the monitor's address.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest centre frequency taken, so that the band edges stay finite.
constexpr double max_frequency = 1e18;

// Reads a positive decimal number of hertz, with an optional k, M or G
// multiplier (2.4M); false for anything else.
bool parse_sample_rate(const char *text, double *rate);

// Reads a centre frequency: a decimal number of hertz from 0 to
// max_frequency, with an optional k, M or G multiplier; false for anything else.
bool parse_frequency(const char *text, double *hertz);

// Reads a recording's length: whole seconds (600), or a whole number with
// s, m or h (10m, 1h), from 1 s to 10,000 h; false for anything else.
bool parse_duration(const char *text, uint32_t *seconds);

// Returns the first byte of text that is not part of well-formed UTF-8, or
// null when the whole text is.
const char *find_invalid_utf8(const char *text);

// Reads where a server listens: PORT, IPV4:PORT or [IPV6]:PORT, the address
// numeric and the port a decimal number from 0 to 65535 (0 for one the
// system picks). Writes the address, without brackets, to host, of size
// bytes: 127.0.0.1 when none is given. False for anything else.
bool parse_listen_address(const char *text, char *host, size_t size, uint16_t *port);
