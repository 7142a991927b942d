// The per-device setting of block control-group files.
#pragma once

#include <varno/types.h>

extern "C" {
// Reads "MAJ:MIN VALUE" (decimal numbers; anything after the value is
// ignored). 0 with the three numbers stored, else -EINVAL and nothing
// stored.
int blkg_conf_parse(const char *input, unsigned int *major, unsigned int *minor, u64 *v);
}
