// Files the tests read at run time are named relative to the test
// program's own folder, so that the compiled tests hold no path of the
// checkout and are the same in every one of them.
#pragma once

#include <string>
#include <unistd.h>

// `rel` under the folder of the running program.
inline std::string program_dir_path(const std::string &rel)
{
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return rel;
	std::string dir(exe, static_cast<size_t>(n));
	return dir.substr(0, dir.rfind('/') + 1) + rel;
}
