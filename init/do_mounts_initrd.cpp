// The initial RAM disk.
#include <varno/initrd.h>

extern "C" {
int initrd_below_start_ok;
}
