// TCP sequence numbers: unsigned 32-bit values compared modulo 2^32.
#pragma once

#include <varno/types.h>

// seq1 comes before seq2 when their signed 32-bit difference is negative.
constexpr bool before(u32 seq1, u32 seq2) { return static_cast<s32>(seq1 - seq2) < 0; }
constexpr bool after(u32 seq2, u32 seq1) { return before(seq1, seq2); }
// seq2 <= seq1 <= seq3, modulo 2^32: seq1 lies in the range seq2..seq3.
constexpr bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }
