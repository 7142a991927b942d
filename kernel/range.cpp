// Arrays of address ranges: append, merge, subtract, compact and sort.
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/range.h>
#include <varno/sort.h>
#include <varno/string.h>

extern "C" {

int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end || nr_range >= az)
		return nr_range;
	range[nr_range].start = start;
	range[nr_range].end = end;
	return nr_range + 1;
}

int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end)
		return nr_range;

	// Every used range that overlaps or touches the new one is taken out
	// and folded into it.
	for (int i = 0; i < nr_range; i++) {
		if (!range[i].end)
			continue;
		u64 common_start = max(range[i].start, start);
		u64 common_end = min(range[i].end, end);
		if (common_start > common_end)
			continue;
		start = min(range[i].start, start);
		end = max(range[i].end, end);
		memmove(&range[i], &range[i + 1],
			static_cast<size_t>(nr_range - (i + 1)) * sizeof(range[i]));
		range[nr_range - 1].start = 0;
		range[nr_range - 1].end = 0;
		nr_range--;
		i--;
	}
	return add_range(range, az, nr_range, start, end);
}

void subtract_range(struct range *range, int az, u64 start, u64 end)
{
	if (start >= end)
		return;

	for (int j = 0; j < az; j++) {
		if (!range[j].end)
			continue;
		if (start <= range[j].start && end >= range[j].end) {
			range[j].start = 0;
			range[j].end = 0;
			continue;
		}
		if (start <= range[j].start && end < range[j].end && range[j].start < end) {
			range[j].start = end;
			continue;
		}
		if (start > range[j].start && end >= range[j].end && range[j].end > start) {
			range[j].end = start;
			continue;
		}
		if (start > range[j].start && end < range[j].end) {
			// The upper piece goes into the first empty slot.
			int i;
			for (i = 0; i < az; i++)
				if (range[i].end == 0)
					break;
			if (i < az) {
				range[i].end = range[j].end;
				range[i].start = end;
			} else {
				pr_err("%s: run out of slot in ranges\n", "subtract_range");
			}
			range[j].end = start;
		}
	}
}

static int cmp_range(const void *x1, const void *x2)
{
	const auto *r1 = static_cast<const struct range *>(x1);
	const auto *r2 = static_cast<const struct range *>(x2);
	if (r1->start < r2->start)
		return -1;
	return r1->start > r2->start ? 1 : 0;
}

void sort_range(struct range *range, int nr_range)
{
	sort(range, static_cast<size_t>(nr_range), sizeof(struct range), cmp_range, nullptr);
}

int clean_sort_range(struct range *range, int az)
{
	int k = az - 1, nr_range = az;

	// Fill the empty slots at the front with used ones from the back.
	for (int i = 0; i < k; i++) {
		if (range[i].end)
			continue;
		int j;
		for (j = k; j > i; j--) {
			if (range[j].end) {
				k = j;
				break;
			}
		}
		if (j == i)
			break;
		range[i] = range[k];
		range[k].start = 0;
		range[k].end = 0;
		k--;
	}
	for (int i = 0; i < az; i++) {
		if (!range[i].end) {
			nr_range = i;
			break;
		}
	}
	sort_range(range, nr_range);
	return nr_range;
}

} // extern "C"
