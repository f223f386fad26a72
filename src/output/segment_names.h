// The names of the recordings of a run cut by --segment: each output name is
// a pattern whose fields are filled for every recording. %n is the
// recording's index from 0, four digits or more; %Y %m %d %H %M %S are the
// UTC date and time of its first sample, to the nearest second; %% is a
// percent sign. The fields go in the file's name, not in its folder, so
// every recording of one output lies in one folder.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns null when a pattern is well formed, else why it is not.
const char *name_pattern_fault(const char *pattern);

// Tells whether a pattern gives every recording of a run its own name: it
// holds %n, or all of %Y %m %d %H %M %S.
bool name_pattern_unique(const char *pattern);

// Fills a well-formed pattern for recording index, whose first sample is at
// utc_seconds since 1970, into out (size bytes); with suffix above 0, "-K"
// goes before the name's extension, to tell apart two recordings that would
// have one name. False when the name does not fit.
bool expand_name_pattern(const char *pattern, uint64_t index, int64_t utc_seconds, unsigned suffix, char *out,
                         size_t size);

// Fills the path of the SigMF collection of a data pattern into out: the
// pattern with its fields and the separators before them left out, and the
// extension .sigmf-collection ("rec-%n.sigmf-data" gives
// "rec.sigmf-collection"; a name that is all fields, "recordings"). False
// when it does not fit.
bool collection_path(const char *pattern, char *out, size_t size);
