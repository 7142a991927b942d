// Test-only: kernel faults that the exception table fixes up, for the
// tests of the early and the full exception paths. Each case faults at
// local label 1 and, when fixed up, resumes at label 2, past the store
// that clears its result: 1 means it resumed at the fix-up.
#pragma once

// An unmapped kernel address: the last page of the vmalloc area. Mappings
// are made from the bottom of the area up (the HPET's registers take its
// first page at boot), so its top stays a hole.
inline constexpr unsigned long vmalloc_hole_address = 0xffffe8fffffff000UL;

// An exception-table entry: a fault at local label 1 resumes at label 2.
#define EX_TABLE_1_TO_2                                                            \
	".pushsection __ex_table, \"a\"\n\t.balign 4\n\t.long 1b - .\n\t.long 2b - .\n" \
	"\t.popsection\n"

namespace {

// Vector 0, no error code.
inline int fault_divide()
{
	int resumed = 1;
	unsigned int dividend = 1, high = 0;
	asm volatile("1: divl %[zero]\n\tmovl $0, %[r]\n2:\n" EX_TABLE_1_TO_2
		     : [r] "+r"(resumed), "+a"(dividend), "+d"(high)
		     : [zero] "r"(0u)
		     : "cc");
	return resumed;
}

// Vector 6, no error code.
inline int fault_invalid_opcode()
{
	int resumed = 1;
	asm volatile("1: ud2\n\tmovl $0, %[r]\n2:\n" EX_TABLE_1_TO_2 : [r] "+r"(resumed));
	return resumed;
}

// A load from address: a general-protection fault for a non-canonical
// one, a page fault for one nothing maps.
inline int fault_load(unsigned long address)
{
	int resumed = 1;
	unsigned long value;
	asm volatile("1: movq (%[p]), %[v]\n\tmovl $0, %[r]\n2:\n" EX_TABLE_1_TO_2
		     : [r] "+r"(resumed), [v] "=&r"(value)
		     : [p] "r"(address)
		     : "memory");
	return resumed;
}

inline int fault_general_protection() { return fault_load(0x8000000000000000UL); }
inline int fault_null_page() { return fault_load(0); }
inline int fault_vmalloc_hole() { return fault_load(vmalloc_hole_address); }

} // namespace
