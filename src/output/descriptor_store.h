// A text store on an open descriptor, for the SigMF metadata's writer:
// appends with write, writes over and reads back at offsets with pwrite
// and pread, so the text lives in whatever file the descriptor is.
#pragma once

#include "format/sigmf_meta.h"

// Returns a store that writes to and reads from the descriptor at fd,
// which must stay in place while the store is used.
text_store_t descriptor_store(int &fd);
