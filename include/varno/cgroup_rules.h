// The pure rules of control groups, shared by the kernel and its host
// tests: the mount-option grammar, and the order of process-ID lists.
#pragma once

#include <varno/types.h>

// The number of controllers, and the one whose files keep their meaning
// without a prefix.
inline constexpr int CGROUP_SUBSYS_COUNT = 10;
inline constexpr int cpuset_cgrp_id = 0;

// Hierarchy (mount option) flags.
inline constexpr unsigned int CGRP_ROOT_SANE_BEHAVIOR = 1;
inline constexpr unsigned int CGRP_ROOT_NOPREFIX = 2;
inline constexpr unsigned int CGRP_ROOT_XATTR = 4;
inline constexpr unsigned int CGRP_ROOT_OPTION_MASK = 0xffff;

inline constexpr size_t CGROUP_RELEASE_AGENT_MAX = 4095; // characters kept of a path
inline constexpr size_t CGROUP_ROOT_NAME_MAX = 63; // characters kept of a name

// What the option parser needs to know of the controllers, in ID order.
struct cgroup_option_subsys {
	const char *name;
	bool enabled;
};

// Parsed mount options. The strings point into the option text and are
// already cut to the lengths kept; the caller copies them.
struct cgroup_sb_opts {
	unsigned int subsys_mask;
	unsigned int flags; // CGRP_ROOT_* bits
	const char *release_agent;
	size_t release_agent_len;
	bool cpuset_clone_children;
	const char *name;
	size_t name_len;
	bool none;
	// For the caller's messages: sane behaviour was asked for (warn), and
	// it came with options it does not allow (error).
	bool sane_warning;
	bool sane_conflict;
};

extern "C" {
// Parses a comma-separated option string (null: no options) of a cgroup
// mount. Returns 0, -EINVAL or -ENOENT (an unknown or disabled controller).
// The text is not changed.
int cgroup_parse_options(const char *data, const struct cgroup_option_subsys *subsys,
			 struct cgroup_sb_opts *opts);

// The sort key and file position of a PID in a list: on a sane-behaviour
// hierarchy each pair of adjacent bits swapped, elsewhere the PID.
pid_t cgroup_pid_fry(pid_t pid, bool sane);

// Sorts a list by (fried) value and, for "cgroup.procs", drops adjacent
// duplicates. Returns the new length.
int cgroup_pidlist_order(pid_t *list, int length, bool fried, bool procs);
}
