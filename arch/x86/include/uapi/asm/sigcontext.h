// The FP state as user programs see it in signal frames: the software
// descriptor that follows the FXSAVE image's reserved bytes when an
// extended (XSAVE) area follows.
#pragma once

#include <varno/types.h>

#define FP_XSTATE_MAGIC1 0x46505853U
// Stored as a 32-bit word right after the XSAVE image.
#define FP_XSTATE_MAGIC2 0x46505845U
#define FP_XSTATE_MAGIC2_SIZE 4

// In the last 48 bytes of the FXSAVE image (sw_reserved).
struct _fpx_sw_bytes {
	u32 magic1;        // FP_XSTATE_MAGIC1 when an extended area follows
	u32 extended_size; // the whole FP area, the trailing magic included
	u64 xstate_bv;     // the enabled feature mask
	u32 xstate_size;   // the XSAVE image up to the trailing magic
	u32 padding[7];
};
static_assert(sizeof(_fpx_sw_bytes) == 48);
static_assert(__builtin_offsetof(_fpx_sw_bytes, xstate_bv) == 8);
static_assert(__builtin_offsetof(_fpx_sw_bytes, xstate_size) == 16);
static_assert(__builtin_offsetof(_fpx_sw_bytes, padding) == 20);
