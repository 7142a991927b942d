// Assertions and warnings.
//
// BUG() and BUG_ON() plant a trapping instruction (the architecture's
// _BUG_FLAGS, <asm/bug.h>) and describe it in the bug table, section
// "__bug_table": the trap handler finds the
// entry through report_bug() and prints the file and line. Warnings are
// raised at their call sites, which pass their file and line to the slow
// path directly: they print a report, taint the kernel and continue.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct pt_regs;
struct module;
struct elf64_hdr;
struct elf64_shdr;

// One per assertion site. Both distances are measured from the start of
// the entry, so the table needs no relocation when the image moves.
struct bug_entry {
	s32 bug_addr_disp; // to the trapping instruction
	s32 file_disp;     // to the NUL-terminated source file name
	u16 line;
	u16 flags;
};
static_assert(sizeof(struct bug_entry) == 12);
static_assert(__builtin_offsetof(struct bug_entry, bug_addr_disp) == 0);
static_assert(__builtin_offsetof(struct bug_entry, file_disp) == 4);
static_assert(__builtin_offsetof(struct bug_entry, line) == 8);
static_assert(__builtin_offsetof(struct bug_entry, flags) == 10);

// Bit 0: a warning rather than a fatal bug; bits 8-15: the taint flag a
// warning adds.
#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_TAINT(taint) (BUGFLAG_WARNING | ((taint) << 8))

static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return reinterpret_cast<unsigned long>(bug) + static_cast<long>(bug->bug_addr_disp);
}

static inline const char *bug_file(const struct bug_entry *bug)
{
	return reinterpret_cast<const char *>(bug) + static_cast<long>(bug->file_disp);
}

static inline unsigned int bug_get_taint(const struct bug_entry *bug) { return bug->flags >> 8; }

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0, // not an assertion site
	BUG_TRAP_TYPE_WARN = 1, // continue after the report
	BUG_TRAP_TYPE_BUG = 2,  // the caller kills the task or panics
};

extern "C" {
extern struct bug_entry __start___bug_table[], __stop___bug_table[];

// Called by the invalid-opcode trap handler with the trapping address.
enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bugaddr);
// A module's "__bug_table" joins the search at load and leaves it at
// unload; the caller holds module_mutex for both.
void module_bug_finalize(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);
// True when the two bytes at the address are the assertion instruction.
int is_valid_bugaddr(unsigned long addr);

void warn_slowpath_null(const char *file, const int line);
__printf(3, 4) void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...);
__printf(4, 5) void warn_slowpath_fmt_taint(const char *file, const int line, unsigned taint,
					    const char *fmt, ...);
}

#include <asm/bug.h>

#define BUG()                                                                      \
	do {                                                                       \
		_BUG_FLAGS(0);                                                     \
		__builtin_unreachable();                                           \
	} while (0)

#define BUG_ON(condition)                                                          \
	do {                                                                       \
		if (unlikely(condition))                                           \
			BUG();                                                     \
	} while (0)

// The warnings yield their condition, so they can guard a recovery path:
// if (WARN_ON(!ptr)) return -EINVAL;
#define WARN_ON(condition)                                                         \
	({                                                                         \
		bool __ret_warn_on = !!(condition);                                \
		if (unlikely(__ret_warn_on))                                       \
			warn_slowpath_null(__FILE__, __LINE__);                    \
		unlikely(__ret_warn_on);                                           \
	})

#define WARN(condition, format...)                                                 \
	({                                                                         \
		bool __ret_warn_on = !!(condition);                                \
		if (unlikely(__ret_warn_on))                                       \
			warn_slowpath_fmt(__FILE__, __LINE__, format);             \
		unlikely(__ret_warn_on);                                           \
	})

#define WARN_TAINT(condition, taint, format...)                                    \
	({                                                                         \
		bool __ret_warn_on = !!(condition);                                \
		if (unlikely(__ret_warn_on))                                       \
			warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, format); \
		unlikely(__ret_warn_on);                                           \
	})

// The _ONCE forms report only the first time the condition holds at that
// site, but yield the condition every time.
#define __WARN_ONCE_WRAP(condition, warn)                                          \
	({                                                                         \
		static bool __section(".data.unlikely") __warned;                  \
		bool __ret_warn_once = !!(condition);                              \
		if (unlikely(__ret_warn_once && !__warned)) {                      \
			__warned = true;                                           \
			warn;                                                      \
		}                                                                  \
		unlikely(__ret_warn_once);                                         \
	})

#define WARN_ON_ONCE(condition) __WARN_ONCE_WRAP(condition, WARN_ON(1))
#define WARN_ONCE(condition, format...) __WARN_ONCE_WRAP(condition, WARN(1, format))
#define WARN_TAINT_ONCE(condition, taint, format...)                               \
	__WARN_ONCE_WRAP(condition, WARN_TAINT(1, taint, format))

#define BUILD_BUG_ON(condition) static_assert(!(condition), "BUILD_BUG_ON(" #condition ")")
