// The array line of debugfs array files.
#include "values.h"

#include <varno/kernel.h>
#include <varno/sprintf.h>

extern "C" size_t debugfs_format_u32_array(char *buf, size_t size, const u32 *array, u32 elements)
{
	size_t used = 0;
	if (size)
		buf[0] = 0;
	for (u32 i = 0; i < elements && used < size; i++) {
		char term = i + 1 == elements ? '\n' : ' ';
		used += static_cast<size_t>(scnprintf(buf + used, size - used, "%u%c", array[i], term));
	}
	return used;
}
