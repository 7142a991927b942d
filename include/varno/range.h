// Arrays of address ranges, for platform code that merges and subtracts
// memory ranges. Each element is [start, end), end exclusive; an element
// whose end is 0 is an empty slot. `az` is the capacity of the array.
#pragma once

#include <varno/types.h>

struct range {
	u64 start;
	u64 end;
};

extern "C" {
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
void subtract_range(struct range *range, int az, u64 start, u64 end);
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);
}
