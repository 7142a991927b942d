// User namespaces: each translates between the global identifier space and
// the identifiers its tasks see, and scopes the capabilities of credentials
// created in it.
#pragma once

#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/types.h>
#include <varno/uidgid.h>

// At most this many extents per map.
constexpr unsigned int UID_GID_MAP_MAX_EXTENTS = 5;

struct uid_gid_extent {
	u32 first;
	// In the global space once installed.
	u32 lower_first;
	u32 count;
};

// Written once; nr_extents is stored after the extents (readers that see
// the count see the extents).
struct uid_gid_map {
	u32 nr_extents;
	struct uid_gid_extent extent[UID_GID_MAP_MAX_EXTENTS];
};

// setgroups may be used in the namespace (cleared for good by writing
// "deny" to its setgroups file).
constexpr unsigned long USERNS_SETGROUPS_ALLOWED = 1UL;
constexpr unsigned long USERNS_INIT_FLAGS = USERNS_SETGROUPS_ALLOWED;

// Namespaces nest at most this deep below the initial one.
constexpr int USERNS_MAX_LEVEL = 32;

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	atomic_t count;
	// Counted; null for the initial namespace.
	struct user_namespace *parent;
	int level;
	// The creator's effective IDs.
	kuid_t owner;
	kgid_t group;
	unsigned int proc_inum;
	// userns_state_mutex.
	unsigned long flags;
};

struct task_struct;
struct cred;
struct seq_file;

extern "C" {
extern struct user_namespace init_user_ns;
// The unmapped IDs as seen by user programs (sysctls "overflowuid",
// "overflowgid"): 65534 unless changed.
extern int overflowuid;
extern int overflowgid;

// The map's conversions: the ID range [id, id + count) down into the
// lower space, or one lower ID up; (u32)-1 when unmapped.
u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count);
u32 map_id_down(const struct uid_gid_map *map, u32 id);
u32 map_id_up(const struct uid_gid_map *map, u32 id);

// Reads the text of a map write into out: one extent per line ("inside
// lower count"), at most five; 0 or -EINVAL.
int parse_id_map(const char *buf, size_t len, struct uid_gid_map *out);

kuid_t make_kuid(struct user_namespace *ns, uid_t uid);
kgid_t make_kgid(struct user_namespace *ns, gid_t gid);
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid);
// The invalid ID (uid_t)-1 when unmapped.
uid_t from_kuid(struct user_namespace *to, kuid_t uid);
gid_t from_kgid(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid(struct user_namespace *to, kprojid_t projid);
// The overflow ID (65534 for projects) when unmapped.
uid_t from_kuid_munged(struct user_namespace *to, kuid_t uid);
gid_t from_kgid_munged(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t projid);

// Makes a child of the credentials' namespace, owned by their effective
// IDs, and moves the credentials into it with every capability there.
int create_user_ns(struct cred *new_cred);
// With CLONE_NEWUSER in flags: new credentials in a new namespace, handed
// back in *new_cred for the caller to commit.
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);
void free_user_ns(struct user_namespace *ns);
bool userns_may_setgroups(const struct user_namespace *ns);

// Writes of the map files and the setgroups file of ns, by a task whose
// open file carries opener's credentials: the byte count or an error.
// The _kernel forms take the text from kernel memory.
ssize_t map_write(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
		  size_t count, loff_t *ppos, int cap_setid, struct uid_gid_map *map,
		  struct uid_gid_map *parent_map);
ssize_t map_write_kernel(struct user_namespace *ns, const struct cred *opener, const char *text,
			 size_t count, loff_t *ppos, int cap_setid, struct uid_gid_map *map,
			 struct uid_gid_map *parent_map);
ssize_t proc_uid_map_write(struct user_namespace *ns, const struct cred *opener,
			   const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(struct user_namespace *ns, const struct cred *opener,
			   const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(struct user_namespace *ns, const struct cred *opener,
			      const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_setgroups_write(struct user_namespace *ns, const char __user *buf, size_t count,
			     loff_t *ppos);
ssize_t proc_setgroups_write_kernel(struct user_namespace *ns, const char *text, size_t count,
				    loff_t *ppos);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	atomic_inc(&ns->count);
	return ns;
}

static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->count))
		free_user_ns(ns);
}

static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid)
{
	return from_kuid(ns, uid) != static_cast<uid_t>(-1);
}

static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid)
{
	return from_kgid(ns, gid) != static_cast<gid_t>(-1);
}
