// What the probe trampolines share: the register frame they build on the
// stack, in pt_regs layout (the stack pointer and flags first, room for
// cs, ip and orig_ax, then the general registers from rdi down to r15),
// and its undoing up to the flags slot; and the last step of every write
// of probed text.
#pragma once

#include <asm/ptrace.h>
#include <varno/types.h>

// After len bytes at addr were written (under text_mutex) while other
// processors may run them: no processor keeps running what it fetched or
// translated of the bytes before. Writes the same bytes again.
void settle_live_text(void *addr, const void *bytes, size_t len);

static_assert(__builtin_offsetof(pt_regs, r15) == 0 && __builtin_offsetof(pt_regs, di) == 112 &&
	      __builtin_offsetof(pt_regs, flags) == 144 && __builtin_offsetof(pt_regs, sp) == 152);

#define SAVE_REGS_STRING   \
	"	pushq %rsp\n"     \
	"	pushfq\n"         \
	"	subq $24, %rsp\n" \
	"	pushq %rdi\n"     \
	"	pushq %rsi\n"     \
	"	pushq %rdx\n"     \
	"	pushq %rcx\n"     \
	"	pushq %rax\n"     \
	"	pushq %r8\n"      \
	"	pushq %r9\n"      \
	"	pushq %r10\n"     \
	"	pushq %r11\n"     \
	"	pushq %rbx\n"     \
	"	pushq %rbp\n"     \
	"	pushq %r12\n"     \
	"	pushq %r13\n"     \
	"	pushq %r14\n"     \
	"	pushq %r15\n"

// Leaves the stack pointer at the saved flags.
#define RESTORE_REGS_STRING \
	"	popq %r15\n"       \
	"	popq %r14\n"       \
	"	popq %r13\n"       \
	"	popq %r12\n"       \
	"	popq %rbp\n"       \
	"	popq %rbx\n"       \
	"	popq %r11\n"       \
	"	popq %r10\n"       \
	"	popq %r9\n"        \
	"	popq %r8\n"        \
	"	popq %rax\n"       \
	"	popq %rcx\n"       \
	"	popq %rdx\n"       \
	"	popq %rsi\n"       \
	"	popq %rdi\n"       \
	"	addq $24, %rsp\n"
