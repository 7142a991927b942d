// The ptrace register sets. So far only what the FPU set-up tells the
// extended-state view: its size and the enabled component mask.
#include <asm/fpu/xstate.h>
#include <varno/export.h>
#include <varno/types.h>

extern "C" {
// Copied into the software-reserved bytes of every extended-state read;
// the first word holds the enabled mask.
u64 xstate_fx_sw_bytes[6];
// Entries of the extended-state view, in 64-bit words.
unsigned int regset_xstate_words;

void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
	regset_xstate_words = size / sizeof(u64);
	xstate_fx_sw_bytes[0] = xstate_mask;
}
}
