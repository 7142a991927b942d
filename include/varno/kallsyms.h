// The kernel symbol table: code addresses to names and back.
#pragma once

#include <varno/types.h>

#define KSYM_NAME_LEN 128
#define MODULE_NAME_LEN 56
// A name, "+0x...", "/0x...", and " [module]".
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + \
			 2 * (64 * 3 / 10) + (MODULE_NAME_LEN - 1) + 1)
static_assert(KSYM_SYMBOL_LEN == 239);

struct module;

extern "C" {
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize,
			    unsigned long *offset, char **modname, char *namebuf);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			char *modname, char *name);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
			    void *data);
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);

// Whether the address lies where the image's table covers it.
int is_ksym_addr(unsigned long addr);
}
