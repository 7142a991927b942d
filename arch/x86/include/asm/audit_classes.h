// The x86-64 audit system-call classes: which call numbers of each ABI
// belong to each class, the order they are registered in, and how a call
// is classified for the audit permission filter.
#pragma once

#include <varno/audit.h>
#include <varno/types.h>

// 64-bit call numbers.
inline constexpr u32 dir_class[] = {82,  83,  84,  85,	86,  87,  88, 133,
				    258, 259, 263, 264, 265, 266, AUDIT_CLASS_END};
inline constexpr u32 chattr_class[] = {90,  91,	 92,  94,  93,	188, 189, 190,
				       197, 198, 199, 260, 268, 86, 265, AUDIT_CLASS_END};
inline constexpr u32 read_class[] = {89, 179, 194, 195, 196, 191, 192, 193, 267, AUDIT_CLASS_END};
inline constexpr u32 write_class[] = {82,  83,	84,  85,  86,  87, 88, 133, 258, 259, 263,
				      264, 265, 266, 163, 167, 179, 76, 77,  49,  AUDIT_CLASS_END};
inline constexpr u32 signal_class[] = {62, 234, 200, AUDIT_CLASS_END};

// 32-bit call numbers.
inline constexpr u32 ia32_dir_class[] = {38,  39,  40,	8,   9,	  10,  83, 14,
					 296, 297, 301, 302, 303, 304, AUDIT_CLASS_END};
inline constexpr u32 ia32_chattr_class[] = {15,	 94,  182, 16,	95,  226, 227, 228, 235, 236,
					    237, 298, 306, 212, 207, 198, 9,   303, AUDIT_CLASS_END};
inline constexpr u32 ia32_read_class[] = {85, 131, 232, 233, 234, 229, 230, 231, 305, AUDIT_CLASS_END};
inline constexpr u32 ia32_write_class[] = {38,	39,  40,  8,   9,   10, 83,  14,  296, 297, 301, 302,
					   303, 304, 51, 87, 131, 92, 193, 93, 194, AUDIT_CLASS_END};
inline constexpr u32 ia32_signal_class[] = {37, 270, 238, AUDIT_CLASS_END};

struct audit_class_table {
	int cls;
	const u32 *list;
};
// The registration order.
inline constexpr audit_class_table audit_class_tables[] = {
	{AUDIT_CLASS_WRITE_32, ia32_write_class}, {AUDIT_CLASS_READ_32, ia32_read_class},
	{AUDIT_CLASS_DIR_WRITE_32, ia32_dir_class}, {AUDIT_CLASS_CHATTR_32, ia32_chattr_class},
	{AUDIT_CLASS_SIGNAL_32, ia32_signal_class}, {AUDIT_CLASS_WRITE, write_class},
	{AUDIT_CLASS_READ, read_class},		  {AUDIT_CLASS_DIR_WRITE, dir_class},
	{AUDIT_CLASS_CHATTR, chattr_class},	  {AUDIT_CLASS_SIGNAL, signal_class},
};

// Architecture codes of the audit records.
inline constexpr u32 AUDIT_ARCH_X86_64 = 0xc000003e;
inline constexpr u32 AUDIT_ARCH_I386 = 0x40000003;

// What the audit permission filter makes of a call.
enum audit_call_kind {
	AUDIT_CALL_NATIVE = 0,
	AUDIT_CALL_COMPAT = 1,
	AUDIT_CALL_OPEN = 2,
	AUDIT_CALL_OPENAT = 3,
	AUDIT_CALL_SOCKETCALL = 4,
	AUDIT_CALL_EXECVE = 5,
};

extern "C" {
// 1 for the i386 architecture code, else 0.
int audit_classify_arch(int arch);
int audit_classify_syscall(int abi, unsigned int syscall);
int ia32_classify_syscall(unsigned int syscall);
}

constexpr int ia32_classify_syscall_rule(unsigned int syscall)
{
	switch (syscall) {
	case 5: // open
		return AUDIT_CALL_OPEN;
	case 11: // execve
		return AUDIT_CALL_EXECVE;
	case 102: // socketcall
		return AUDIT_CALL_SOCKETCALL;
	case 295: // openat
		return AUDIT_CALL_OPENAT;
	default:
		return AUDIT_CALL_COMPAT;
	}
}

constexpr int audit_classify_syscall_rule(int abi, unsigned int syscall)
{
	if (static_cast<u32>(abi) == AUDIT_ARCH_I386)
		return ia32_classify_syscall_rule(syscall);
	switch (syscall) {
	case 2: // open
		return AUDIT_CALL_OPEN;
	case 257: // openat
		return AUDIT_CALL_OPENAT;
	case 59: // execve
		return AUDIT_CALL_EXECVE;
	default:
		return AUDIT_CALL_NATIVE;
	}
}
