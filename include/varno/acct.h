// BSD process accounting: when a privileged program names a file with
// acct(2), every process that ends appends one version-3 record to it.
// Accounting is per PID namespace, and pauses by itself while the file's
// file system runs short of space.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// A 16-bit float: 13-bit mantissa, base-8 exponent in the top 3 bits.
using comp_t = u16;

inline constexpr unsigned int ACCT_COMM = 16;
inline constexpr char ACCT_VERSION = 3;

// ac_flag bits.
inline constexpr u8 AFORK = 0x01; // forked but did not exec
inline constexpr u8 ASU = 0x02; // used superuser privileges
inline constexpr u8 ACORE = 0x08; // dumped core
inline constexpr u8 AXSIG = 0x10; // killed by a signal

// The record as it lies in the file (little-endian).
struct acct_v3 {
	u8 ac_flag;
	char ac_version;
	u16 ac_tty;
	u32 ac_exitcode;
	u32 ac_uid;
	u32 ac_gid;
	u32 ac_pid;
	u32 ac_ppid;
	u32 ac_btime;
	u32 ac_etime; // an IEEE-754 single in 1/100 s
	comp_t ac_utime;
	comp_t ac_stime;
	comp_t ac_mem;
	comp_t ac_io;
	comp_t ac_rw;
	comp_t ac_minflt;
	comp_t ac_majflt;
	comp_t ac_swaps;
	char ac_comm[ACCT_COMM];
};
static_assert(sizeof(struct acct_v3) == 64);
static_assert(__builtin_offsetof(struct acct_v3, ac_tty) == 2);
static_assert(__builtin_offsetof(struct acct_v3, ac_exitcode) == 4);
static_assert(__builtin_offsetof(struct acct_v3, ac_uid) == 8);
static_assert(__builtin_offsetof(struct acct_v3, ac_gid) == 12);
static_assert(__builtin_offsetof(struct acct_v3, ac_pid) == 16);
static_assert(__builtin_offsetof(struct acct_v3, ac_ppid) == 20);
static_assert(__builtin_offsetof(struct acct_v3, ac_btime) == 24);
static_assert(__builtin_offsetof(struct acct_v3, ac_etime) == 28);
static_assert(__builtin_offsetof(struct acct_v3, ac_utime) == 32);
static_assert(__builtin_offsetof(struct acct_v3, ac_stime) == 34);
static_assert(__builtin_offsetof(struct acct_v3, ac_mem) == 36);
static_assert(__builtin_offsetof(struct acct_v3, ac_io) == 38);
static_assert(__builtin_offsetof(struct acct_v3, ac_rw) == 40);
static_assert(__builtin_offsetof(struct acct_v3, ac_minflt) == 42);
static_assert(__builtin_offsetof(struct acct_v3, ac_majflt) == 44);
static_assert(__builtin_offsetof(struct acct_v3, ac_swaps) == 46);
static_assert(__builtin_offsetof(struct acct_v3, ac_comm) == 48);

// What the exiting threads of a group gather for its record; in the
// group's signal record, under its siglock.
struct pacct_struct {
	int ac_flag;
	long ac_exitcode;
	unsigned long ac_mem; // KiB
	u64 ac_utime, ac_stime; // ticks
	unsigned long ac_minflt, ac_majflt;
};

namespace acct_encoding {
inline constexpr unsigned long MANTISSA_MAX = 8191; // 13 bits
inline constexpr unsigned int EXPONENT_SHIFT = 13;
} // namespace acct_encoding

// While the value exceeds the mantissa, drop three bits (base-8 exponent),
// remembering the highest dropped bit to round with at the end.
constexpr comp_t encode_comp_t(unsigned long value)
{
	using namespace acct_encoding;
	unsigned int exp = 0;
	unsigned long rnd = 0;
	while (value > MANTISSA_MAX) {
		rnd = value & 4;
		value >>= 3;
		exp++;
	}
	if (rnd && ++value > MANTISSA_MAX) {
		value >>= 3;
		exp++;
	}
	return static_cast<comp_t>((exp << EXPONENT_SHIFT) + value);
}

// The IEEE-754 single layout of value, truncated.
constexpr u32 encode_float(u64 value)
{
	if (!value)
		return 0;
	unsigned int exp = 190;
	while (!(value >> 63)) {
		value <<= 1;
		exp--;
	}
	return (exp << 23) + static_cast<u32>((value >> 40) & 0x7fffffu);
}

static_assert(encode_comp_t(8191) == 0x1fff);
static_assert(encode_float(1) == 0x3f800000);

struct file;
struct pid_namespace;
struct vfsmount;
struct super_block;

extern "C" {
// Resume, suspend (percent of free blocks) and check interval (seconds);
// the "acct" sysctl.
extern int acct_parm[3];
// Gathers the exiting thread's part of its group's record.
void acct_collect(long exitcode, int group_dead);
// Writes the ended process's record to each accounting file of its
// namespace and the namespaces above it.
void acct_process(void);
// Switches off accounting to files on the mount (its last user reference
// went) or on the super block (remounted read-only).
void acct_auto_close_mnt(struct vfsmount *m);
void acct_auto_close(struct super_block *sb);
// As acct_auto_close, the files' release left for later (forced remounts).
void acct_auto_close_later(struct super_block *sb);
// A PID namespace dies: its accounting ends and its structure is freed.
void acct_exit_ns(struct pid_namespace *ns);
long sys_acct(const char __user *name);
}
