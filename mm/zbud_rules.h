// The arithmetic of zbud pages: chunk counts, free chunks, where the two
// objects of a page start and which slot a handle names. Pure functions of
// plain values, shared by mm/zbud.cpp and the host tests.
#pragma once

#include <varno/types.h>

namespace zbud_rules {

inline constexpr unsigned int PAGE_BYTES = 4096;
// A chunk is the unit of allocation; a page holds NCHUNKS of them, the
// first of which is the page's header.
inline constexpr unsigned int CHUNK_SHIFT = 6;
inline constexpr unsigned int CHUNK_SIZE = 1U << CHUNK_SHIFT;
inline constexpr unsigned int NCHUNKS = PAGE_BYTES >> CHUNK_SHIFT;
inline constexpr unsigned int ZHDR_SIZE_ALIGNED = CHUNK_SIZE;
// The largest object: the header chunk and one chunk left over.
inline constexpr unsigned int MAX_OBJECT_SIZE = PAGE_BYTES - ZHDR_SIZE_ALIGNED - CHUNK_SIZE;
static_assert(NCHUNKS == 64 && MAX_OBJECT_SIZE == 3968);

// Chunks an object of size bytes takes (size at most MAX_OBJECT_SIZE).
constexpr unsigned int size_to_chunks(unsigned long size)
{
	return static_cast<unsigned int>((size + CHUNK_SIZE - 1) >> CHUNK_SHIFT);
}

// Chunks of a page that neither object nor the header uses.
constexpr unsigned int num_free_chunks(unsigned int first_chunks, unsigned int last_chunks)
{
	return NCHUNKS - 1 - first_chunks - last_chunks;
}

// Offset in its page of the first object (just past the header) and of a
// last object of last_chunks chunks (it ends at the page's end).
constexpr unsigned int first_object_offset() { return ZHDR_SIZE_ALIGNED; }
constexpr unsigned int last_object_offset(unsigned int last_chunks)
{
	return PAGE_BYTES - (last_chunks << CHUNK_SHIFT);
}

// A handle is the object's address: the first object's handle lies one
// chunk past its page's start, every other handle names the last slot.
constexpr bool handle_is_first(unsigned long handle)
{
	return (handle & (PAGE_BYTES - 1)) == ZHDR_SIZE_ALIGNED;
}

} // namespace zbud_rules
