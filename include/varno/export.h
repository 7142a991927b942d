// Exported symbols: the table loadable modules link against.
//
// Each export adds an entry to "__ksymtab" and its CRC to "__kcrctab", in
// per-symbol sections that the link sorts by name, so both tables come out
// in the same (byte) order and can be searched by bisection. The CRC folds
// the symbol's name and its C++ type, so a module built against another
// declaration of the symbol is refused.
#pragma once

#include <varno/compiler.h>

struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(kernel_symbol) == 16);

// The compiler spells T in this function's own name.
template <typename T>
consteval unsigned long export_crc(const char *name)
{
	unsigned long crc = 0xffffffffUL;
	auto fold = [&crc](const char *text) {
		for (; *text; text++) {
			crc ^= static_cast<unsigned char>(*text);
			for (int bit = 0; bit < 8; bit++)
				crc = (crc >> 1) ^ (0xedb88320UL & (0UL - (crc & 1)));
		}
	};
	fold(name);
	fold(__PRETTY_FUNCTION__);
	return crc ^ 0xffffffffUL;
}

#define __EXPORT_SYMBOL_CRC(sym, crc)                                              \
	extern "C" {                                                               \
	static const char __kstrtab_##sym[] __used __section("__ksymtab_strings")   \
		__aligned(1) = #sym;                                               \
	static const struct kernel_symbol __ksymtab_##sym __used                   \
		__section("___ksymtab+" #sym) = {                                    \
			reinterpret_cast<unsigned long>(&sym), __kstrtab_##sym};      \
	static const unsigned long __kcrctab_##sym __used                          \
		__section("___kcrctab+" #sym) = (crc);                               \
	}

#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL_CRC(sym, export_crc<decltype(sym)>(#sym))
// No licence is asked of modules: one table serves both.
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
