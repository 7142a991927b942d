// The walk of a user program's frame-pointer chain that the stack-trace
// recorder makes. The kernel calls this with a non-faulting user read;
// host tests run it on built chains.
#pragma once

namespace user_stack_rules {

// One frame of the chain as a program's prologue lays it out.
struct user_frame {
	unsigned long next_fp;
	unsigned long ret_addr;
};
static_assert(sizeof(user_frame) == 16);

// Appends ip, then each non-zero return address along the chain from bp,
// to entries[nr..max). The walk stops at a frame that reaches past limit,
// that read() cannot fetch (read returns false), that lies below the
// program's stack pointer sp, or that points to itself; and when the
// array is full. A chain that loops through several frames is bounded by
// the array.
template <typename Read>
void record_user_frames(unsigned long *entries, unsigned int &nr, unsigned int max,
			unsigned long ip, unsigned long bp, unsigned long sp, unsigned long limit,
			Read read)
{
	if (nr < max)
		entries[nr++] = ip;
	unsigned long fp = bp;
	while (nr < max) {
		if (limit < sizeof(user_frame) || fp > limit - sizeof(user_frame))
			break;
		user_frame frame{};
		if (!read(fp, frame))
			break;
		if (fp < sp)
			break;
		if (frame.ret_addr)
			entries[nr++] = frame.ret_addr;
		if (frame.next_fp == fp)
			break;
		fp = frame.next_fp;
	}
}

} // namespace user_stack_rules
