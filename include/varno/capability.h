// Capabilities: the numbered privileges a task may hold, each with respect
// to a user namespace.
#pragma once

#include <varno/types.h>
#include <uapi/varno/capability.h>

struct task_struct;
struct user_namespace;
struct file;
struct inode;

// Capability numbers.
constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_IPC_OWNER = 15;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_PACCT = 20;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_LEASE = 28;
constexpr int CAP_AUDIT_WRITE = 29;
constexpr int CAP_AUDIT_CONTROL = 30;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_MAC_OVERRIDE = 32;
constexpr int CAP_MAC_ADMIN = 33;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_BLOCK_SUSPEND = 36;
constexpr int CAP_AUDIT_READ = 37;
constexpr int CAP_LAST_CAP = 37;

static constexpr inline bool cap_valid(int cap)
{
	return cap >= 0 && cap <= CAP_LAST_CAP;
}

// A capability set: capability n is bit n % 32 of word n / 32. Only the low
// six bits of the second word name capabilities.
constexpr int _KERNEL_CAPABILITY_U32S = 2;
struct kernel_cap_t {
	u32 cap[_KERNEL_CAPABILITY_U32S];
};
static_assert(sizeof(kernel_cap_t) == 8);

constexpr u32 CAP_LAST_U32_VALID_MASK = 0x3f;
constexpr kernel_cap_t CAP_EMPTY_SET{{0, 0}};
constexpr kernel_cap_t CAP_FULL_SET{{~0u, CAP_LAST_U32_VALID_MASK}};
// The capabilities that govern file-system access, which follow the
// file-system user ID.
constexpr kernel_cap_t CAP_FS_SET{{0x0800021fu, 0x1u}};

static constexpr inline u32 CAP_TO_MASK(int cap) { return 1u << (cap & 31); }
static constexpr inline int CAP_TO_INDEX(int cap) { return cap >> 5; }

static constexpr inline void cap_raise(kernel_cap_t &c, int cap)
{
	c.cap[CAP_TO_INDEX(cap)] |= CAP_TO_MASK(cap);
}
static constexpr inline void cap_lower(kernel_cap_t &c, int cap)
{
	c.cap[CAP_TO_INDEX(cap)] &= ~CAP_TO_MASK(cap);
}
static constexpr inline bool cap_raised(const kernel_cap_t &c, int cap)
{
	return c.cap[CAP_TO_INDEX(cap)] & CAP_TO_MASK(cap);
}
static constexpr inline kernel_cap_t cap_combine(const kernel_cap_t &a, const kernel_cap_t &b)
{
	return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
static constexpr inline kernel_cap_t cap_intersect(const kernel_cap_t &a, const kernel_cap_t &b)
{
	return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
static constexpr inline kernel_cap_t cap_drop(const kernel_cap_t &a, const kernel_cap_t &drop)
{
	return {{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}
static constexpr inline bool cap_isclear(const kernel_cap_t &c)
{
	return !c.cap[0] && !c.cap[1];
}
static constexpr inline bool cap_equal(const kernel_cap_t &a, const kernel_cap_t &b)
{
	return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}
// Whether every capability of a is in set.
static constexpr inline bool cap_issubset(const kernel_cap_t &a, const kernel_cap_t &set)
{
	return cap_isclear(cap_drop(a, set));
}
// The set with the bits that name no capability removed.
static constexpr inline kernel_cap_t cap_valid_only(const kernel_cap_t &c)
{
	return {{c.cap[0], c.cap[1] & CAP_LAST_U32_VALID_MASK}};
}
static constexpr inline kernel_cap_t cap_drop_fs_set(const kernel_cap_t &a)
{
	return cap_drop(a, CAP_FS_SET);
}
static constexpr inline kernel_cap_t cap_raise_fs_set(const kernel_cap_t &a, const kernel_cap_t &permitted)
{
	return cap_combine(a, cap_intersect(permitted, CAP_FS_SET));
}

extern "C" {
// Whether file capabilities are honoured ("no_file_caps" clears it).
extern int file_caps_enabled;

// Whether the current task holds the capability in the namespace (or the
// initial one); marks the task as having used privilege when it does. A
// number outside 0 to 37 stops the system.
bool ns_capable(struct user_namespace *ns, int cap);
bool capable(int cap);
// The same question for the credentials an open file was opened with.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
// In the current task's own namespace, where the inode's owner and group
// both have IDs.
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
// The question for another task's objective credentials, without marking.
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
}

static_assert(sizeof(__user_cap_header_struct) == 8);
static_assert(__builtin_offsetof(__user_cap_header_struct, pid) == 4);
static_assert(sizeof(__user_cap_data_struct) == 12);
static_assert(__builtin_offsetof(__user_cap_data_struct, permitted) == 4);
static_assert(__builtin_offsetof(__user_cap_data_struct, inheritable) == 8);

// A file's capabilities as "security.capability" stores them
// (little-endian): the revision in the top byte of magic_etc, the
// effective flag in bit 0, then one permitted and inheritable word pair
// per 32 capabilities (revision 1 has one pair, revision 2 two).
constexpr u32 VFS_CAP_REVISION_MASK = 0xFF000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr size_t XATTR_CAPS_SZ_1 = 12;
constexpr size_t XATTR_CAPS_SZ_2 = 20;
struct vfs_cap_data {
	u32 magic_etc;
	struct {
		u32 permitted;
		u32 inheritable;
	} data[2];
};
static_assert(sizeof(vfs_cap_data) == XATTR_CAPS_SZ_2);
static_assert(__builtin_offsetof(vfs_cap_data, data[0].permitted) == 4);
static_assert(__builtin_offsetof(vfs_cap_data, data[0].inheritable) == 8);
static_assert(__builtin_offsetof(vfs_cap_data, data[1].permitted) == 12);
static_assert(__builtin_offsetof(vfs_cap_data, data[1].inheritable) == 16);

// The same, in memory.
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

struct dentry;
extern "C" {
// Reads the capabilities of dentry's file: 0, -ENODATA when it has none,
// -EINVAL when the attribute is malformed.
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
// Decodes an attribute value of size bytes (the rules of the call above).
int vfs_caps_decode(const void *value, ssize_t size, struct cpu_vfs_cap_data *cpu_caps);
}
