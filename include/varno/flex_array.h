// Flexible arrays: a fixed number of fixed-size elements in page-sized
// parts allocated on demand, so that a large array never needs more than
// one page at a time.
#pragma once

#include <varno/gfp.h>
#include <varno/reciprocal_div.h>
#include <varno/types.h>

#define FLEX_ARRAY_PART_SIZE 4096
#define FLEX_ARRAY_BASE_SIZE 4096
// Never-written and cleared bytes.
#define FLEX_ARRAY_FREE 0x6c

struct flex_array_part;

struct flex_array {
	union {
		struct {
			int element_size;
			int total_nr_elements;
			int elems_per_part;
			struct reciprocal_value reciprocal_elems;
			struct flex_array_part *parts[];
		};
		// Pads the base to exactly one block.
		char padding[FLEX_ARRAY_BASE_SIZE];
	};
};

#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - __builtin_offsetof(struct flex_array, parts))
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(struct flex_array_part *))
static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(FLEX_ARRAY_NR_BASE_PTRS == 509 && FLEX_ARRAY_BASE_BYTES_LEFT == 4072);

extern "C" {
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
			gfp_t flags);
void flex_array_free(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
int flex_array_shrink(struct flex_array *fa);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
}

static inline int flex_array_put_ptr(struct flex_array *fa, unsigned int nr, void *src, gfp_t gfp)
{
	return flex_array_put(fa, nr, &src, gfp);
}
