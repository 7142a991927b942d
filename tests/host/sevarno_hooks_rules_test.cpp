// The decisions of SEVarno's process, file and IPC hooks on plain values:
// which permission bits signals, access masks, open modes, attribute
// changes, ioctl and fcntl commands, mappings, quota and IPC control
// commands ask for, and how attribute-file writes are read.
#include <gtest/gtest.h>

#include <cstring>

#include "../../security/sevarno/hooks_rules.h"

namespace {

using namespace sevarno_hook_rules;

TEST(SevarnoHookRules, SignalsAskForTheirOwnPermission)
{
	const struct {
		int sig;
		u32 av;
	} cases[] = {
		{0, 0x20},  // signull
		{9, 0x8},   // sigkill
		{17, 0x4},  // sigchld
		{19, 0x10}, // sigstop
		{15, 0x40}, // any other: signal
		{1, 0x40},
		{64, 0x40},
	};
	for (const auto &c : cases)
		EXPECT_EQ(signal_to_av(c.sig), c.av) << c.sig;
	// A plain I/O notification is "signal"; a chosen signal as a kill.
	EXPECT_EQ(sigio_to_av(0), PROCESS__SIGNAL);
	EXPECT_EQ(sigio_to_av(9), PROCESS__SIGKILL);
	EXPECT_EQ(sigio_to_av(29), PROCESS__SIGNAL);
}

TEST(SevarnoHookRules, SyslogActionsByKind)
{
	EXPECT_EQ(syslog_to_av(3), 0x2u);
	EXPECT_EQ(syslog_to_av(10), 0x2u);
	for (int type : {6, 7, 8})
		EXPECT_EQ(syslog_to_av(type), 0x8u) << type;
	for (int type : {0, 1, 2, 4, 5, 9, 11})
		EXPECT_EQ(syslog_to_av(type), 0x4u) << type;
}

TEST(SevarnoHookRules, CapabilitiesSplitIntoTwoClasses)
{
	capability_check c = {};
	ASSERT_TRUE(capability_to_check(0, &c));
	EXPECT_EQ(c.tclass, SECCLASS_CAPABILITY);
	EXPECT_EQ(c.av, 1u);
	ASSERT_TRUE(capability_to_check(31, &c));
	EXPECT_EQ(c.tclass, SECCLASS_CAPABILITY);
	EXPECT_EQ(c.av, 0x80000000u);
	ASSERT_TRUE(capability_to_check(33, &c)); // mac_admin
	EXPECT_EQ(c.tclass, SECCLASS_CAPABILITY2);
	EXPECT_EQ(c.av, CAPABILITY2__MAC_ADMIN);
	ASSERT_TRUE(capability_to_check(63, &c));
	EXPECT_EQ(c.av, 0x80000000u);
	EXPECT_FALSE(capability_to_check(64, &c));
	EXPECT_FALSE(capability_to_check(-1, &c));
}

TEST(SevarnoHookRules, AttributeNamesAndWhatWritingThemNeeds)
{
	const struct {
		const char *name;
		procattr_field field;
		u32 set_av;
	} cases[] = {
		{"current", procattr_field::current_context, 0x1000000},
		{"prev", procattr_field::prev, 0},
		{"exec", procattr_field::exec, 0x20000},
		{"fscreate", procattr_field::fscreate, 0x40000},
		{"keycreate", procattr_field::keycreate, 0x10000000},
		{"sockcreate", procattr_field::sockcreate, 0x20000000},
		{"currentx", procattr_field::unknown, 0},
		{"", procattr_field::unknown, 0},
		{"exe", procattr_field::unknown, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(procattr_field_of(c.name), c.field) << c.name;
		EXPECT_EQ(procattr_set_av(procattr_field_of(c.name)), c.set_av) << c.name;
	}
}

TEST(SevarnoHookRules, AttributeWritesClearOrNameAContext)
{
	const struct {
		const char *value;
		size_t size;
		bool has_context;
		size_t kept;
	} cases[] = {
		{"", 0, false, 0},
		{"x", 1, false, 1},
		{"\n", 1, false, 1},
		{"x\n", 2, false, 2},
		{"x\0", 2, false, 2},
		{"u:r:t", 5, true, 5},
		{"u:r:t\n", 6, true, 5},
		{"u:r:t\0", 6, true, 6}, // a final NUL is the mapper's to read
		{"ab", 2, true, 2},
	};
	for (const auto &c : cases) {
		const procattr_value v = procattr_value_of(c.value, c.size);
		EXPECT_EQ(v.has_context, c.has_context) << c.value;
		if (v.has_context) {
			EXPECT_EQ(v.size, c.kept) << c.value;
		}
	}
}

TEST(SevarnoHookRules, OnlyAHardLimitChangeIsChecked)
{
	EXPECT_FALSE(rlimit_needs_check(100, 100));
	EXPECT_TRUE(rlimit_needs_check(100, 50));
	EXPECT_TRUE(rlimit_needs_check(~0ull, 50));
}

TEST(SevarnoHookRules, AccessMasksToFileAndDirectoryRights)
{
	constexpr u32 REG = 0100644, DIR = 0040755, CHR = 0020666;
	const struct {
		u32 mode;
		int mask;
		u32 av;
	} cases[] = {
		{REG, ACCESS_READ, FILE__READ},
		{REG, ACCESS_WRITE, FILE__WRITE},
		{REG, ACCESS_WRITE | ACCESS_APPEND, FILE__APPEND},
		{REG, ACCESS_EXEC, FILE__EXECUTE},
		{REG, ACCESS_READ | ACCESS_WRITE | ACCESS_EXEC, FILE__READ | FILE__WRITE | FILE__EXECUTE},
		{CHR, ACCESS_READ | ACCESS_WRITE, FILE__READ | FILE__WRITE},
		{DIR, ACCESS_EXEC, DIR__SEARCH},
		{DIR, ACCESS_WRITE, DIR__WRITE},
		{DIR, ACCESS_READ, DIR__READ},
		{DIR, ACCESS_WRITE | ACCESS_APPEND, DIR__WRITE}, // no append for directories
		{REG, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(file_mask_to_av(c.mode, c.mask), c.av) << std::hex << c.mode << " " << c.mask;
}

TEST(SevarnoHookRules, OpenModesToRights)
{
	const struct {
		u32 f_mode, f_flags;
		bool openperm;
		u32 av;
	} cases[] = {
		{OPEN_MODE_READ, 0, false, FILE__READ},
		{OPEN_MODE_WRITE, 0, false, FILE__WRITE},
		{OPEN_MODE_WRITE, OPEN_FLAG_APPEND, false, FILE__APPEND},
		{OPEN_MODE_READ | OPEN_MODE_WRITE, OPEN_FLAG_APPEND, false, FILE__READ | FILE__APPEND},
		{0, 0, false, FILE__IOCTL}, // opened for neither
		{OPEN_MODE_READ, 0, true, FILE__READ | FILE__OPEN},
		{0, 0, true, FILE__IOCTL | FILE__OPEN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(open_file_to_av(c.f_mode, c.f_flags, c.openperm), c.av);
}

TEST(SevarnoHookRules, PermissionMaskKeepsTheFlagsApart)
{
	const permission_mask m = reduce_permission_mask(ACCESS_READ | ACCESS_CHECK | ACCESS_NOT_BLOCK | 0x20 | 0x40);
	EXPECT_EQ(m.mask, ACCESS_READ);
	EXPECT_EQ(m.flags, ACCESS_CHECK | ACCESS_NOT_BLOCK);
	EXPECT_EQ(reduce_permission_mask(0x20).mask, 0); // an existence test
}

TEST(SevarnoHookRules, AttributeChanges)
{
	const struct {
		u32 ia_valid;
		bool openperm;
		u32 av;
	} cases[] = {
		{IA_MODE, false, FILE__SETATTR},
		{IA_UID | IA_GID, false, FILE__SETATTR},
		{IA_ATIME_SET, false, FILE__SETATTR},
		{IA_MTIME_SET, false, FILE__SETATTR},
		{IA_TIMES_SET, false, FILE__SETATTR},
		{IA_SIZE, false, FILE__WRITE},
		{IA_SIZE, true, FILE__WRITE | FILE__OPEN},
		{0x10 /* plain atime */, true, FILE__WRITE},
		// Forced changes drop the set-id kills and the mode.
		{IA_FORCE | IA_KILL_SUID | IA_KILL_SGID | IA_MODE, false, 0},
		{IA_FORCE, false, 0},
		{IA_FORCE | IA_MODE | IA_SIZE, true, FILE__WRITE | FILE__OPEN},
		{IA_FORCE | IA_UID, false, FILE__SETATTR},
	};
	for (const auto &c : cases)
		EXPECT_EQ(setattr_to_av(c.ia_valid, c.openperm), c.av) << std::hex << c.ia_valid;
}

TEST(SevarnoHookRules, IoctlCommands)
{
	const struct {
		unsigned int cmd;
		ioctl_check check;
	} cases[] = {
		{0x541B, ioctl_check::getattr},	    {1, ioctl_check::getattr},
		{2, ioctl_check::getattr},	    {0x80086601, ioctl_check::getattr},
		{0x80087601, ioctl_check::getattr}, {0x40086602, ioctl_check::setattr},
		{0x40087602, ioctl_check::setattr}, {0x5421, ioctl_check::descriptor},
		{0x5452, ioctl_check::descriptor},  {0x4B47, ioctl_check::tty_config},
		{0x4B49, ioctl_check::tty_config},  {0x5401, ioctl_check::ioctl},
		{0, ioctl_check::ioctl},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ioctl_check_of(c.cmd), c.check) << std::hex << c.cmd;
}

TEST(SevarnoHookRules, FcntlCommands)
{
	// Clearing the append flag needs "write"; keeping it only the descriptor.
	EXPECT_EQ(fcntl_check_of(4, OPEN_FLAG_APPEND, 0), fcntl_check::write);
	EXPECT_EQ(fcntl_check_of(4, OPEN_FLAG_APPEND, OPEN_FLAG_APPEND), fcntl_check::descriptor);
	EXPECT_EQ(fcntl_check_of(4, 0, 0), fcntl_check::descriptor);
	for (unsigned int cmd : {3u, 8u, 9u, 10u, 11u, 17u})
		EXPECT_EQ(fcntl_check_of(cmd, 0, 0), fcntl_check::descriptor) << cmd;
	for (unsigned int cmd : {5u, 6u, 7u, 36u, 37u, 38u})
		EXPECT_EQ(fcntl_check_of(cmd, 0, 0), fcntl_check::lock) << cmd;
	for (unsigned int cmd : {0u, 1u, 2u, 12u, 1024u})
		EXPECT_EQ(fcntl_check_of(cmd, 0, 0), fcntl_check::none) << cmd;
}

TEST(SevarnoHookRules, QuotaCommands)
{
	for (int cmd : {0x800001, 0x800002, 0x800003, 0x800006, 0x800008})
		EXPECT_EQ(quotactl_to_av(cmd), 0x100u) << std::hex << cmd;
	for (int cmd : {0x800004, 0x800005, 0x800007})
		EXPECT_EQ(quotactl_to_av(cmd), 0x200u) << std::hex << cmd;
	for (int cmd : {0, 0x800009, 0x800000})
		EXPECT_EQ(quotactl_to_av(cmd), 0u) << std::hex << cmd;
}

TEST(SevarnoHookRules, Mappings)
{
	constexpr unsigned long R = PROT_READ_BIT, W = PROT_WRITE_BIT, X = PROT_EXEC_BIT;
	// execmem: executable anonymous memory, or private writable executable
	// file mappings, only where data is not executable by default.
	EXPECT_TRUE(map_needs_execmem(true, R | X, false, false));
	EXPECT_TRUE(map_needs_execmem(true, R | W | X, true, false));
	EXPECT_FALSE(map_needs_execmem(true, R | X, true, false));
	EXPECT_FALSE(map_needs_execmem(true, R | W | X, true, true));
	EXPECT_FALSE(map_needs_execmem(false, R | W | X, false, false));
	EXPECT_FALSE(map_needs_execmem(true, R | W, false, false));
	// The file's rights.
	EXPECT_EQ(file_map_to_av(R, false), FILE__READ);
	EXPECT_EQ(file_map_to_av(R | W, false), FILE__READ);
	EXPECT_EQ(file_map_to_av(R | W, true), FILE__READ | FILE__WRITE);
	EXPECT_EQ(file_map_to_av(R | X, false), FILE__READ | FILE__EXECUTE);
}

TEST(SevarnoHookRules, MakingAnAreaExecutable)
{
	const area_facts heap = {0x1000, 0x3000, false, false, false, 0x1000, 0x4000, 0x7000};
	const area_facts stack = {0x6000, 0x8000, false, false, false, 0x1000, 0x4000, 0x7000};
	const area_facts cow_file = {0x9000, 0xa000, false, true, true, 0x1000, 0x4000, 0x7000};
	const area_facts clean_file = {0x9000, 0xa000, false, true, false, 0x1000, 0x4000, 0x7000};
	const area_facts already_x = {0x1000, 0x3000, true, false, false, 0x1000, 0x4000, 0x7000};
	EXPECT_EQ(mprotect_exec_of(true, PROT_EXEC_BIT, heap), mprotect_exec::execheap);
	EXPECT_EQ(mprotect_exec_of(true, PROT_EXEC_BIT, stack), mprotect_exec::execstack);
	EXPECT_EQ(mprotect_exec_of(true, PROT_EXEC_BIT, cow_file), mprotect_exec::execmod);
	EXPECT_EQ(mprotect_exec_of(true, PROT_EXEC_BIT, clean_file), mprotect_exec::none);
	EXPECT_EQ(mprotect_exec_of(true, PROT_EXEC_BIT, already_x), mprotect_exec::none);
	EXPECT_EQ(mprotect_exec_of(false, PROT_EXEC_BIT, heap), mprotect_exec::none);
	EXPECT_EQ(mprotect_exec_of(true, PROT_READ_BIT, heap), mprotect_exec::none);
}

TEST(SevarnoHookRules, IpcPermissionBits)
{
	EXPECT_EQ(ipc_permission_to_av(0400), IPC__UNIX_READ);
	EXPECT_EQ(ipc_permission_to_av(0020), IPC__UNIX_WRITE);
	EXPECT_EQ(ipc_permission_to_av(0666), IPC__UNIX_READ | IPC__UNIX_WRITE);
	EXPECT_EQ(ipc_permission_to_av(0111), 0u);
}

TEST(SevarnoHookRules, IpcControlCommands)
{
	constexpr u32 GET = 0x4, SET = 0x8, DESTROY = 0x2, READ = 0x10, WRITE = 0x20, ASSOC = 0x40, LOCK = 0x200;
	const struct {
		ipc_kind kind;
		int cmd;
		bool info;
		u32 av;
	} cases[] = {
		// Shared rows.
		{ipc_kind::msgq, 3, true, 0},	   {ipc_kind::sem, 3, true, 0},
		{ipc_kind::shm, 3, true, 0},	   {ipc_kind::msgq, 2, false, GET | ASSOC},
		{ipc_kind::sem, 2, false, GET | ASSOC}, {ipc_kind::shm, 2, false, GET | ASSOC},
		{ipc_kind::msgq, 1, false, SET},   {ipc_kind::sem, 1, false, SET},
		{ipc_kind::shm, 1, false, SET},	   {ipc_kind::msgq, 0, false, DESTROY},
		{ipc_kind::sem, 0, false, DESTROY}, {ipc_kind::shm, 0, false, DESTROY},
		// Kind-specific info and stat.
		{ipc_kind::msgq, 12, true, 0},	   {ipc_kind::msgq, 11, false, GET | ASSOC},
		{ipc_kind::sem, 19, true, 0},	   {ipc_kind::sem, 18, false, GET | ASSOC},
		{ipc_kind::shm, 14, true, 0},	   {ipc_kind::shm, 13, false, GET | ASSOC},
		// Semaphore commands.
		{ipc_kind::sem, 11, false, GET},   {ipc_kind::sem, 14, false, GET},
		{ipc_kind::sem, 15, false, GET},   {ipc_kind::sem, 12, false, READ},
		{ipc_kind::sem, 13, false, READ},  {ipc_kind::sem, 16, false, WRITE},
		{ipc_kind::sem, 17, false, WRITE},
		// Shared-memory locks.
		{ipc_kind::shm, 11, false, LOCK},  {ipc_kind::shm, 12, false, LOCK},
		// Anything else is not checked.
		{ipc_kind::msgq, 13, false, 0},	   {ipc_kind::sem, 20, false, 0},
		{ipc_kind::shm, 15, false, 0},	   {ipc_kind::msgq, 99, false, 0},
	};
	for (const auto &c : cases) {
		const ipc_control got = ipc_control_of(c.kind, c.cmd);
		EXPECT_EQ(got.system_info, c.info) << int(c.kind) << " " << c.cmd;
		EXPECT_EQ(got.av, c.av) << int(c.kind) << " " << c.cmd;
	}
}

TEST(SevarnoHookRules, SemaphoreAndSharedMemoryOperations)
{
	// Operations that only wait for zero need only "read".
	EXPECT_EQ(semop_to_av(false), SEM__READ);
	EXPECT_EQ(semop_to_av(true), SEM__READ | SEM__WRITE);
	EXPECT_EQ(shmat_to_av(0x1000), SHM__READ);
	EXPECT_EQ(shmat_to_av(0), SHM__READ | SHM__WRITE);
}

} // namespace
