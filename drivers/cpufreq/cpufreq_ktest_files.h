// In-kernel test helpers of the frequency drivers and governors: the
// files of a directory under a test mount of sysfs or debugfs, written
// and read as text and numbers. The caller holds a KernelAddrLimitGuard.
#pragma once

#include <varno/ktest_files.h>
#include <varno/sprintf.h>

namespace cpufreq_ktest {

// dir (ending in "/") joined with file; valid until the next call.
inline const char *path_of(const char *dir, const char *file)
{
	static char path[128];
	snprintf(path, sizeof(path), "%s%s", dir, file);
	return path;
}

inline long write_file(const char *dir, const char *file, const char *text)
{
	return ktest_write_text(path_of(dir, file), text);
}

// The number the file shows, or all ones when it cannot be read.
inline unsigned int read_number(const char *dir, const char *file)
{
	char buf[32];
	if (ktest_read_text(path_of(dir, file), buf, sizeof(buf)) <= 0)
		return ~0u;
	unsigned int v = ~0u;
	sscanf(buf, "%u", &v);
	return v;
}

} // namespace cpufreq_ktest
