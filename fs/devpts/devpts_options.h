// The mount options of a devpts instance: parsing, the remount rule and the
// text shown in the mount listing. Kept apart from the file system so that
// it can be checked on its own.
#pragma once

#include <varno/types.h>
#include <varno/uidgid.h>

struct seq_file;

inline constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;
// The ptmx node of an instance is closed to everybody until "ptmxmode="
// opens it.
inline constexpr umode_t DEVPTS_DEFAULT_PTMX_MODE = 0000;
inline constexpr int NR_UNIX98_PTY_MAX = 1 << 20;

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int newinstance;
	int max;
};

enum class pts_parse_op { mount, remount };

// How "uid=" and "gid=" numbers become identifiers: the caller's user
// namespace in the kernel; an invalid result refuses the option.
struct pts_id_map {
	kuid_t (*uid)(uid_t);
	kgid_t (*gid)(gid_t);
};

extern "C" {

// Resets opts to the defaults (keeping newinstance on remount) and applies
// the options of data, which is split in place. -EINVAL for a bad value or
// an unknown option (then *bogus is set, for the caller's message).
int devpts_parse_options(char *data, enum pts_parse_op op, struct pts_mount_opts *opts,
			 const struct pts_id_map *map, bool *bogus);

// The remount rule: parses into a copy of *opts and replaces *opts only
// when the whole option string is good; on failure *opts is untouched.
int devpts_remount_options(char *data, struct pts_mount_opts *opts, const struct pts_id_map *map, bool *bogus);

// The listing text (",uid=..,gid=..,mode=..,ptmxmode=..[,max=..]") into buf
// of size len; uid and gid in the initial namespace's numbers.
int devpts_format_options(char *buf, size_t len, const struct pts_mount_opts *opts, uid_t uid, gid_t gid);

} // extern "C"
