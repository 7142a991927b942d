// The data-segment registers while the kernel runs: they keep the user's
// selectors (the kernel addresses nothing through them in long mode), so
// the context switch, the 32-bit signal frames, ptrace and the core
// writers read and load them here.
#pragma once

#include <varno/extable.h>

// The segment registers, numbered as the mov to and from a segment
// register encode them (the reg field of the ModRM byte).
enum class segment_register : unsigned char { es = 0, ds = 3, fs = 4, gs = 5 };

namespace segment_detail {

// The ModRM byte of a mov between Reg and %eax.
template <segment_register Reg>
inline constexpr unsigned int modrm_with_eax = 0xc0 | (static_cast<unsigned int>(Reg) << 3);

} // namespace segment_detail

// The selector in Reg (mov %Reg, %eax: 0x8c, then the ModRM byte).
template <segment_register Reg>
inline unsigned int savesegment()
{
	unsigned int selector;
	asm volatile(".byte 0x8c, %c1" : "=a"(selector) : "i"(segment_detail::modrm_with_eax<Reg>) : "memory");
	return selector;
}

// Loads selector into Reg (mov %eax, %Reg: 0x8e, then the ModRM byte). A
// selector that cannot be loaded (its descriptor gone, say an exec cleared
// the TLS slot it named) leaves the null selector instead of faulting in
// the kernel. GS is not loaded this way: its base is the kernel's per-CPU
// base while the kernel runs (load_gs_index swaps around the load).
template <segment_register Reg>
inline void loadsegment(unsigned int selector)
{
	static_assert(Reg != segment_register::gs, "GS is loaded through load_gs_index");
	asm volatile("1:	.byte 0x8e, %c1\n"
		     "2:\n"
		     "	.pushsection .fixup, \"ax\"\n"
		     "3:	xorl %%eax, %%eax\n"
		     "	jmp 1b\n"
		     "	.popsection\n"
		     EX_TABLE_ENTRY(1b, 3b)
		     : "+a"(selector)
		     : "i"(segment_detail::modrm_with_eax<Reg>)
		     : "memory");
}
