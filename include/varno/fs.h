// File names handed to the kernel's own path walks.
#pragma once

struct filename;

extern "C" {
// Wraps a kernel path name; an error pointer when out of memory.
struct filename *getname_kernel(const char *name);
void putname(struct filename *name);
}
