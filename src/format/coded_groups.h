// The flag groups of coded pages, listed from the words as they were read:
// a reader that keeps no sample (the timing of a whole file) neither decodes
// the words nor writes a flag page to find its marker edges.
#pragma once

#include "format/coded_word.h"
#include "format/flag_groups.h"

#include <cstddef>

// Lists the groups of coded pages that hold a flag, as list_flag_groups
// does for decoded ones, the first page's first group being number 0;
// returns the end of the list.
flag_group_t *list_coded_groups(const uint16_t *words, size_t pages, const decode_keys_t &keys,
                                flag_group_t *out);
