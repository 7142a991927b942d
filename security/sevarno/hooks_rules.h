// The pure decisions of the SEVarno process, file and IPC hooks: which
// permission bits a signal, an access mask, an open mode, a command number
// or an attribute write asks for. hooks_task.cpp, hooks_file.cpp and
// hooks_ipc.cpp call these; host tests check them on plain values.
#pragma once

#include <varno/types.h>

#include "include/classmap.h"

namespace sevarno_hook_rules {

// ---------------------------------------------------------------- tasks

// The process permission a signal asks for.
constexpr u32 signal_to_av(int sig)
{
	switch (sig) {
	case 0:
		return PROCESS__SIGNULL;
	case 9: // SIGKILL
		return PROCESS__SIGKILL;
	case 17: // SIGCHLD
		return PROCESS__SIGCHLD;
	case 19: // SIGSTOP
		return PROCESS__SIGSTOP;
	default:
		return PROCESS__SIGNAL;
	}
}

// The permission a signal-driven I/O notification asks for: signal 0 is the
// plain notification (SIGIO), any other signal as a kill.
constexpr u32 sigio_to_av(int sig) { return sig == 0 ? PROCESS__SIGNAL : signal_to_av(sig); }

// The system permission of a kernel-log action.
constexpr u32 syslog_to_av(int type)
{
	switch (type) {
	case 3:	 // read all
	case 10: // size of buffer
		return SYSTEM__SYSLOG_READ;
	case 6: // console off
	case 7: // console on
	case 8: // console level
		return SYSTEM__SYSLOG_CONSOLE;
	default:
		return SYSTEM__SYSLOG_MOD;
	}
}

// A capability as a class and one permission bit; false when out of range.
struct capability_check {
	u16 tclass;
	u32 av;
};
constexpr bool capability_to_check(int cap, capability_check *out)
{
	if (cap < 0 || cap > 63)
		return false;
	if (cap < 32)
		*out = {SECCLASS_CAPABILITY, u32(1) << cap};
	else
		*out = {SECCLASS_CAPABILITY2, u32(1) << (cap - 32)};
	return true;
}

// The fields of the per-process attribute files.
enum class procattr_field { current_context, prev, exec, fscreate, keycreate, sockcreate, unknown };

constexpr bool name_is(const char *name, const char *word)
{
	while (*name && *name == *word) {
		name++;
		word++;
	}
	return *name == *word;
}

constexpr procattr_field procattr_field_of(const char *name)
{
	if (name_is(name, "current"))
		return procattr_field::current_context;
	if (name_is(name, "prev"))
		return procattr_field::prev;
	if (name_is(name, "exec"))
		return procattr_field::exec;
	if (name_is(name, "fscreate"))
		return procattr_field::fscreate;
	if (name_is(name, "keycreate"))
		return procattr_field::keycreate;
	if (name_is(name, "sockcreate"))
		return procattr_field::sockcreate;
	return procattr_field::unknown;
}

// The process permission that writing a field needs; 0 for a field that
// cannot be written ("prev", unknown names).
constexpr u32 procattr_set_av(procattr_field field)
{
	switch (field) {
	case procattr_field::current_context:
		return PROCESS__SETCURRENT;
	case procattr_field::exec:
		return PROCESS__SETEXEC;
	case procattr_field::fscreate:
		return PROCESS__SETFSCREATE;
	case procattr_field::keycreate:
		return PROCESS__SETKEYCREATE;
	case procattr_field::sockcreate:
		return PROCESS__SETSOCKCREATE;
	default:
		return 0;
	}
}

// A written attribute value: whether it names a context and, if so, its
// length with a final newline cut off. A single character, or one character
// followed by a newline, clears the field.
struct procattr_value {
	bool has_context;
	size_t size;
};
constexpr procattr_value procattr_value_of(const char *value, size_t size)
{
	if (size == 0 || size == 1 || value[1] == '\0' || value[1] == '\n')
		return {false, size};
	if (value[size - 1] == '\n')
		size--;
	return {true, size};
}

// Whether a resource-limit change needs "setrlimit": only a change of the
// hard limit is checked.
constexpr bool rlimit_needs_check(u64 old_max, u64 new_max) { return old_max != new_max; }

// ---------------------------------------------------------------- files

// Access-mask bits of the inode permission hook.
inline constexpr int ACCESS_EXEC = 0x1;
inline constexpr int ACCESS_WRITE = 0x2;
inline constexpr int ACCESS_READ = 0x4;
inline constexpr int ACCESS_APPEND = 0x8;
inline constexpr int ACCESS_CHECK = 0x10;
inline constexpr int ACCESS_NOT_BLOCK = 0x80;

// Mode bits of the file type (the classic octal encoding).
inline constexpr u32 MODE_TYPE_MASK = 0170000;
inline constexpr u32 MODE_DIR = 0040000;

// The rights an access mask asks for on an inode of `mode`.
constexpr u32 file_mask_to_av(u32 mode, int mask)
{
	u32 av = 0;
	if ((mode & MODE_TYPE_MASK) != MODE_DIR) {
		if (mask & ACCESS_EXEC)
			av |= FILE__EXECUTE;
		if (mask & ACCESS_READ)
			av |= FILE__READ;
		if (mask & ACCESS_APPEND)
			av |= FILE__APPEND;
		else if (mask & ACCESS_WRITE)
			av |= FILE__WRITE;
	} else {
		if (mask & ACCESS_EXEC)
			av |= DIR__SEARCH;
		if (mask & ACCESS_WRITE)
			av |= DIR__WRITE;
		if (mask & ACCESS_READ)
			av |= DIR__READ;
	}
	return av;
}

// Open-mode bits of a file (f_mode) and the append flag of f_flags.
inline constexpr u32 OPEN_MODE_READ = 0x1;
inline constexpr u32 OPEN_MODE_WRITE = 0x2;
inline constexpr u32 OPEN_FLAG_APPEND = 0x400;

// The rights of a file's open mode, with "open" when the policy knows it.
constexpr u32 open_file_to_av(u32 f_mode, u32 f_flags, bool openperm)
{
	u32 av = 0;
	if (f_mode & OPEN_MODE_READ)
		av |= FILE__READ;
	if (f_mode & OPEN_MODE_WRITE)
		av |= (f_flags & OPEN_FLAG_APPEND) ? FILE__APPEND : FILE__WRITE;
	if (!av)
		av = FILE__IOCTL;
	if (openperm)
		av |= FILE__OPEN;
	return av;
}

// The inode permission hook's mask reduced to the access bits it checks,
// and the flags kept beside them.
struct permission_mask {
	int mask;  // exec, write, read, append
	int flags; // ACCESS_NOT_BLOCK, ACCESS_CHECK
};
constexpr permission_mask reduce_permission_mask(int mask)
{
	return {mask & (ACCESS_EXEC | ACCESS_WRITE | ACCESS_READ | ACCESS_APPEND), mask & (ACCESS_NOT_BLOCK | ACCESS_CHECK)};
}

// Attribute-change bits (iattr::ia_valid).
inline constexpr u32 IA_MODE = 0x1;
inline constexpr u32 IA_UID = 0x2;
inline constexpr u32 IA_GID = 0x4;
inline constexpr u32 IA_SIZE = 0x8;
inline constexpr u32 IA_ATIME_SET = 0x80;
inline constexpr u32 IA_MTIME_SET = 0x100;
inline constexpr u32 IA_FORCE = 0x200;
inline constexpr u32 IA_KILL_SUID = 0x800;
inline constexpr u32 IA_KILL_SGID = 0x1000;
inline constexpr u32 IA_TIMES_SET = 0x10000;

// The rights an attribute change asks for; 0 when nothing is left to check.
constexpr u32 setattr_to_av(u32 ia_valid, bool openperm)
{
	if (ia_valid & IA_FORCE) {
		ia_valid &= ~(IA_KILL_SUID | IA_KILL_SGID | IA_MODE | IA_FORCE);
		if (!ia_valid)
			return 0;
	}
	if (ia_valid & (IA_MODE | IA_UID | IA_GID | IA_ATIME_SET | IA_MTIME_SET | IA_TIMES_SET))
		return FILE__SETATTR;
	u32 av = FILE__WRITE;
	if (openperm && (ia_valid & IA_SIZE))
		av |= FILE__OPEN;
	return av;
}

// What an ioctl command is checked for.
enum class ioctl_check { getattr, setattr, descriptor, tty_config, ioctl };

constexpr ioctl_check ioctl_check_of(unsigned int cmd)
{
	switch (cmd) {
	case 0x541B:	 // bytes readable
	case 1:		 // block map
	case 2:		 // block size
	case 0x80086601: // get flags
	case 0x80087601: // get version
		return ioctl_check::getattr;
	case 0x40086602: // set flags
	case 0x40087602: // set version
		return ioctl_check::setattr;
	case 0x5421: // non-blocking
	case 0x5452: // asynchronous
		return ioctl_check::descriptor;
	case 0x4B47: // set keyboard entry
	case 0x4B49: // set function-key string
		return ioctl_check::tty_config;
	default:
		return ioctl_check::ioctl;
	}
}

// What an fcntl command is checked for.
enum class fcntl_check { none, descriptor, write, lock };

constexpr fcntl_check fcntl_check_of(unsigned int cmd, u32 f_flags, unsigned long arg)
{
	switch (cmd) {
	case 4: // set flags
		if ((f_flags & OPEN_FLAG_APPEND) && !(arg & OPEN_FLAG_APPEND))
			return fcntl_check::write;
		return fcntl_check::descriptor;
	case 3:	 // get flags
	case 8:	 // set owner
	case 9:	 // get owner
	case 10: // set signal
	case 11: // get signal
	case 17: // get owner ids
		return fcntl_check::descriptor;
	case 5:	 // record locks
	case 6:
	case 7:
	case 36: // per-open-file record locks
	case 37:
	case 38:
		return fcntl_check::lock;
	default:
		return fcntl_check::none;
	}
}

// The filesystem permission of a quota command; 0 for commands not checked.
constexpr u32 quotactl_to_av(int cmds)
{
	switch (cmds) {
	case 0x800001: // sync
	case 0x800002: // quota on
	case 0x800003: // quota off
	case 0x800006: // set info
	case 0x800008: // set quota
		return FILESYSTEM__QUOTAMOD;
	case 0x800004: // get format
	case 0x800005: // get info
	case 0x800007: // get quota
		return FILESYSTEM__QUOTAGET;
	default:
		return 0;
	}
}

// Protection bits of a mapping.
inline constexpr unsigned long PROT_READ_BIT = 0x1;
inline constexpr unsigned long PROT_WRITE_BIT = 0x2;
inline constexpr unsigned long PROT_EXEC_BIT = 0x4;

// Whether a mapping needs "execmem" on the task: executable anonymous
// memory, or an executable private writable mapping, where data is not
// executable by default.
constexpr bool map_needs_execmem(bool default_noexec, unsigned long prot, bool has_file, bool shared)
{
	return default_noexec && (prot & PROT_EXEC_BIT) &&
	       (!has_file || (!shared && (prot & PROT_WRITE_BIT)));
}

// The rights a file mapping asks for on its file.
constexpr u32 file_map_to_av(unsigned long prot, bool shared)
{
	u32 av = FILE__READ;
	if (shared && (prot & PROT_WRITE_BIT))
		av |= FILE__WRITE;
	if (prot & PROT_EXEC_BIT)
		av |= FILE__EXECUTE;
	return av;
}

// What making an area executable needs beyond the mapping check.
enum class mprotect_exec { none, execheap, execstack, execmod };

struct area_facts {
	unsigned long start, end; // the area
	bool executable;	  // already executable
	bool has_file;
	bool has_private_copies; // anonymous pages over a file
	unsigned long heap_start, heap_end;
	unsigned long stack_start;
};
constexpr mprotect_exec mprotect_exec_of(bool default_noexec, unsigned long prot, const area_facts &a)
{
	if (!default_noexec || !(prot & PROT_EXEC_BIT) || a.executable)
		return mprotect_exec::none;
	if (a.start >= a.heap_start && a.end <= a.heap_end)
		return mprotect_exec::execheap;
	if (!a.has_file && a.start <= a.stack_start && a.end >= a.stack_start)
		return mprotect_exec::execstack;
	if (a.has_file && a.has_private_copies)
		return mprotect_exec::execmod;
	return mprotect_exec::none;
}

// ---------------------------------------------------------------- IPC

// The classic permission check as SEVarno rights.
constexpr u32 ipc_permission_to_av(short flag)
{
	u32 av = 0;
	if (flag & 0444)
		av |= IPC__UNIX_READ;
	if (flag & 0222)
		av |= IPC__UNIX_WRITE;
	return av;
}

// Kinds of IPC objects, as far as their control commands differ.
enum class ipc_kind { msgq, sem, shm };

// What a control command asks for: "ipc_info" on the system, rights on the
// object, or nothing.
struct ipc_control {
	bool system_info;
	u32 av;
};

constexpr ipc_control ipc_control_of(ipc_kind kind, int cmd)
{
	// The rights below are the same bits in every IPC class.
	constexpr u32 getattr = IPC__GETATTR, associate = IPC__ASSOCIATE, setattr = IPC__SETATTR,
		      destroy = IPC__DESTROY, read = IPC__READ, write = IPC__WRITE;
	switch (cmd) {
	case 3: // info
		return {true, 0};
	case 2: // stat
		return {false, getattr | associate};
	case 1: // set
		return {false, setattr};
	case 0: // remove
		return {false, destroy};
	default:
		break;
	}
	switch (kind) {
	case ipc_kind::msgq:
		if (cmd == 12) // kind-specific info
			return {true, 0};
		if (cmd == 11) // kind-specific stat
			return {false, getattr | associate};
		return {false, 0};
	case ipc_kind::sem:
		switch (cmd) {
		case 19: // kind-specific info
			return {true, 0};
		case 18: // kind-specific stat
			return {false, getattr | associate};
		case 11: // get pid
		case 14: // waiters for increase
		case 15: // waiters for zero
			return {false, getattr};
		case 12: // get value
		case 13: // get all
			return {false, read};
		case 16: // set value
		case 17: // set all
			return {false, write};
		default:
			return {false, 0};
		}
	case ipc_kind::shm:
		switch (cmd) {
		case 14: // kind-specific info
			return {true, 0};
		case 13: // kind-specific stat
			return {false, getattr | associate};
		case 11: // lock
		case 12: // unlock
			return {false, SHM__LOCK};
		default:
			return {false, 0};
		}
	}
	return {false, 0};
}

// Semaphore operations: "read", and "write" when they alter values.
constexpr u32 semop_to_av(bool alter) { return alter ? (SEM__READ | SEM__WRITE) : SEM__READ; }

// Attaching shared memory: read-only (flag 0x1000) or read and write.
constexpr u32 shmat_to_av(int shmflg) { return (shmflg & 0x1000) ? SHM__READ : (SHM__READ | SHM__WRITE); }

// Compile-time checks of the tables against the numbers they stand for.
static_assert(signal_to_av(0) == 0x20 && signal_to_av(9) == 0x8 && signal_to_av(17) == 0x4 &&
	      signal_to_av(19) == 0x10 && signal_to_av(15) == 0x40);
static_assert(file_mask_to_av(0100644, ACCESS_READ | ACCESS_EXEC) == 0x2002);
static_assert(file_mask_to_av(0040755, ACCESS_EXEC) == 0x800000);

} // namespace sevarno_hook_rules
