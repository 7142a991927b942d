// Helpers of the open-file layer shared among its files and their tests.
#pragma once

#include <varno/types.h>

struct open_flags;

extern "C" {
// Turns open's flags and mode into the walk's open description: 0 or
// -EINVAL.
int build_open_flags(int flags, umode_t mode, struct open_flags *op);
// Slots of a grown descriptor table that must hold descriptor nr.
unsigned int fdtable_size_for(unsigned int nr);
// The file limit for a memory of mempages pages.
unsigned long files_max_for_pages(unsigned long mempages);
// Refreshes files_stat.nr_files from the counter and returns it.
unsigned long files_stat_refresh(void);
}
