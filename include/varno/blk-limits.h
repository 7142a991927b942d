// The queue limits record and its named values: kept apart from the
// block layer's shared header so that the limit rules (block/blk-settings-rules.h)
// are checked on their own.
#pragma once

#include <varno/types.h>

enum blk_default_limits : unsigned int {
	BLK_MAX_SEGMENTS = 128,
	BLK_SAFE_MAX_SECTORS = 255,
	BLK_DEF_MAX_SECTORS = 1024,
	BLK_MAX_SEGMENT_SIZE = 65536,
};
constexpr unsigned long BLK_SEG_BOUNDARY_MASK = 0xFFFFFFFFUL;
constexpr u64 BLK_BOUNCE_ANY = ~0ULL;

struct queue_limits {
	u64 bounce_pfn;
	unsigned long seg_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned short logical_block_size;
	unsigned short max_segments;
	unsigned short max_integrity_segments;
	unsigned char misaligned;
	unsigned char discard_misaligned;
	unsigned char cluster;
	unsigned char discard_zeroes_data;
	unsigned char raid_partial_stripes_expensive;
};
