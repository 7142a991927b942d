// Exported symbols: the table loadable modules link against.
#pragma once

#include <varno/compiler.h>

struct kernel_symbol {
	unsigned long value;
	const char *name;
};

#define __EXPORT_SYMBOL(sym, sec)                                                  \
	extern "C" {                                                               \
	static const char __kstrtab_##sym[] __used __section("__ksymtab_strings")   \
		__aligned(1) = #sym;                                               \
	static const struct kernel_symbol __ksymtab_##sym __used                   \
		__section("___ksymtab" sec "+" #sym) = {                             \
			reinterpret_cast<unsigned long>(&sym), __kstrtab_##sym};      \
	}

#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "_gpl")
