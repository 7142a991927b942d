// The exception table: for each kernel instruction that may fault (user
// copies, fault-safe reads), where execution continues if it does.
#pragma once

#include <varno/types.h>

struct pt_regs;
struct module;

// Each field is a signed offset from the field's own address, so a table
// can move without relocation.
struct exception_table_entry {
	int insn;
	int fixup;
};
static_assert(sizeof(exception_table_entry) == 8);
static_assert(__builtin_offsetof(exception_table_entry, fixup) == 4);

// The same entry written from inline assembly: a fault at label `from`
// continues at `to`. A macro, because an asm template is made of string
// literals.
#define EX_TABLE_ENTRY(from, to)                                                                   \
	"	.pushsection __ex_table, \"a\"\n"                                                  \
	"	.balign 4\n"                                                                       \
	"	.long " #from " - .\n"                                                             \
	"	.long " #to " - .\n"                                                               \
	"	.popsection\n"

// An entry whose fixup minus insn is at least this much is of the
// user-access-error kind: its fix-up lies EX_UACCESS_ERR_BIAS lower, and
// taking it also sets the thread's uaccess_err bit.
constexpr int EX_UACCESS_ERR_BIAS = 0x7ffffff0;
constexpr int EX_UACCESS_ERR_THRESHOLD = EX_UACCESS_ERR_BIAS - 4;

static inline unsigned long ex_insn_addr(const struct exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->insn) + static_cast<long>(e->insn);
}

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->fixup) + static_cast<long>(e->fixup);
}

static inline bool ex_is_uaccess_err(const struct exception_table_entry *e)
{
	return static_cast<int>(static_cast<unsigned int>(e->fixup) -
				static_cast<unsigned int>(e->insn)) >= EX_UACCESS_ERR_THRESHOLD;
}

extern "C" {
extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
// Set when the build left the image's table unsorted: sort_main_extable
// then sorts it at start-up. The build sorts the image's table itself and
// clears the flag.
extern u32 main_extable_sort_needed;

const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value);
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
// The image's table, then the modules' tables.
const struct exception_table_entry *search_exception_tables(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);
void sort_main_extable(void);
// Drops a sorted module table's entries for its initialisation code, once
// that code is about to be freed.
void trim_init_extable(struct module *m);

// Moves the saved instruction pointer to the fix-up: 1, or 0 without one.
int fixup_exception(struct pt_regs *regs);
// The start-up form; refuses user-access-error entries.
int early_fixup_exception(unsigned long *ip);

// Kernel address queries (half-open ranges).
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
}
