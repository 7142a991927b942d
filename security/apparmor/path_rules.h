// The rules of AppArmor path naming that are plain arithmetic on a built
// name: the flags, the buffer sizes, when a disconnected name is refused,
// the /proc prefix of an internal proc mount, the directory slash and the
// info texts. path.cpp calls these; host tests check them.
#pragma once

#include <varno/errno.h>
#include <varno/string.h>
#include <varno/types.h>

// Path-naming flags (a profile's path_flags word and the callers' flags).
enum path_flags : int {
	// Name a directory with a trailing "/".
	PATH_IS_DIR = 0x1,
	// Give disconnected paths a leading "/".
	PATH_CONNECT_PATH = 0x4,
	// Name relative to the task's root.
	PATH_CHROOT_REL = 0x8,
	// With chroot-relative naming, connect paths that reach the namespace root.
	PATH_CHROOT_NSCONNECT = 0x10,
	// Revalidating an open file.
	PATH_DELEGATE_DELETED = 0x8000,
	// Mediate deleted objects by name instead of refusing them.
	PATH_MEDIATE_DELETED = 0x10000,
};

namespace aa_path_rules {

// The first buffer tried.
inline constexpr unsigned int FIRST_BUFFER_SIZE = 256;
// Magic number of the proc file system.
inline constexpr unsigned long PROC_MAGIC = 0x9FA0;

inline constexpr const char INFO_DELETED[] = "Failed name lookup - deleted entry";
inline constexpr const char INFO_DISCONNECTED[] = "Failed name lookup - disconnected path";
inline constexpr const char INFO_TOO_LONG[] = "Failed name lookup - name too long";
inline constexpr const char INFO_FAILED[] = "Failed name lookup";

// The size to try after a name did not fit in `size` bytes, or 0 when the
// doubled size exceeds the limit `path_max`.
constexpr unsigned int next_buffer_size(unsigned int size, unsigned int path_max)
{
	unsigned long doubled = 2ul * size;
	return doubled > path_max ? 0 : static_cast<unsigned int>(doubled);
}

// The info text of a naming error other than deleted or disconnected.
constexpr const char *error_info(int error)
{
	return error == -ENAMETOOLONG ? INFO_TOO_LONG : INFO_FAILED;
}

// A disconnected name stands only with PATH_CONNECT_PATH, or with both
// chroot flags when the mount is in the task's namespace.
constexpr bool disconnected_allowed(int flags, bool in_task_ns)
{
	if (flags & PATH_CONNECT_PATH)
		return true;
	return (flags & PATH_CHROOT_REL) && (flags & PATH_CHROOT_NSCONNECT) && in_task_ns;
}

// An internal proc mount names /sys/... as /proc/sys/....
constexpr bool needs_proc_prefix(unsigned long magic, const char *name)
{
	return magic == PROC_MAGIC && name[0] == '/' && name[1] == 's' && name[2] == 'y' && name[3] == 's' &&
	       name[4] == '/';
}

// Puts "/proc" before `*name`, which was built at the end of the buffer
// starting at `buf`: false when there is no room.
inline bool add_proc_prefix(char *buf, const char **name)
{
	constexpr unsigned int len = 5;
	if (*name - buf < static_cast<long>(len))
		return false;
	char *start = const_cast<char *>(*name) - len;
	memcpy(start, "/proc", len);
	*name = start;
	return true;
}

// Appends "/" to a directory name (not to "/" itself). The name ends at
// `end`, the terminating NUL, with a byte held back after it.
inline void append_dir_slash(const char *name, char *end)
{
	if (!(name[0] == '/' && name[1] == '\0')) {
		end[0] = '/';
		end[1] = '\0';
	}
}

// A refused disconnected name is reported without its leading "/".
constexpr const char *strip_leading_slash(const char *name)
{
	return name[0] == '/' ? name + 1 : name;
}

} // namespace aa_path_rules
