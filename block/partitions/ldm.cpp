// Logical Disk Manager databases of dynamic disks.
#include "check.h"

extern "C" int ldm_partition(struct parsed_partitions *) { return 0; }
