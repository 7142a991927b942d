// The x86 form of an assertion site: the invalid-opcode instruction ud2,
// which traps into do_invalid_op, and its entry in the bug table (struct
// bug_entry, <varno/bug.h>), both distances measured from the entry.
#pragma once

#define _BUG_FLAGS(flags)                                                          \
	asm volatile("1:\tud2\n"                                                   \
		     ".pushsection __bug_table,\"a\"\n"                            \
		     "\t.balign 4\n"                                              \
		     "2:\t.long 1b - 2b\n"                                         \
		     "\t.long %c0 - 2b\n"                                          \
		     "\t.word %c1, %c2\n"                                          \
		     "\t.org 2b + %c3\n"                                           \
		     ".popsection"                                                 \
		     :                                                             \
		     : "i"(__FILE__), "i"(__LINE__), "i"(flags),                   \
		       "i"(sizeof(struct bug_entry)))

