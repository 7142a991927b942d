// The per-device setting block control-group files take: "MAJ:MIN VALUE".
// The kernel's parser and its host tests share this file.
#include <varno/errno.h>
#include <varno/sprintf.h>

#include "blk-cgroup-conf.h"

extern "C" int blkg_conf_parse(const char *input, unsigned int *major, unsigned int *minor, u64 *v)
{
	unsigned int maj = 0, min = 0;
	unsigned long long value = 0;
	// The scan stops after the value: what follows it is not read.
	if (sscanf(input, "%u:%u %llu", &maj, &min, &value) != 3)
		return -EINVAL;
	*major = maj;
	*minor = min;
	*v = value;
	return 0;
}
