// The pure rules of the memory controller's files and events (see
// <varno/memcontrol_files_rules.h>).
#include <varno/errno.h>
#include <varno/memcontrol_files_rules.h>
#include <varno/string.h>

namespace {

constexpr u64 PAGE_BYTES = 4096;
constexpr const char *level_names[VMPRESSURE_NUM_LEVELS] = {"low", "medium", "critical"};

// A decimal number of at least one digit that fits 32 bits.
const char *parse_fd(const char *p, unsigned int *out)
{
	if (*p < '0' || *p > '9')
		return nullptr;
	u64 v = 0;
	while (*p >= '0' && *p <= '9') {
		v = v * 10 + static_cast<u64>(*p - '0');
		if (v > 0xffffffffULL)
			return nullptr;
		p++;
	}
	*out = static_cast<unsigned int>(v);
	return p;
}

} // namespace

extern "C" {

void mem_cgroup_threshold_sort(struct mem_cgroup_threshold *entries, unsigned int size)
{
	// Arrays are short and nearly sorted (one entry appended).
	for (unsigned int i = 1; i < size; i++) {
		struct mem_cgroup_threshold e = entries[i];
		unsigned int j = i;
		while (j > 0 && entries[j - 1].threshold > e.threshold) {
			entries[j] = entries[j - 1];
			j--;
		}
		entries[j] = e;
	}
}

int mem_cgroup_threshold_index(const struct mem_cgroup_threshold *entries, unsigned int size, u64 usage)
{
	int index = -1;
	for (unsigned int i = 0; i < size && entries[i].threshold <= usage; i++)
		index = static_cast<int>(i);
	return index;
}

int mem_cgroup_threshold_cross(const struct mem_cgroup_threshold *entries, unsigned int size, int last, u64 usage,
			       void (*signal)(struct eventfd_ctx *eventfd, void *arg), void *arg)
{
	int i = last;
	if (i >= static_cast<int>(size))
		i = static_cast<int>(size) - 1;
	// Down through the thresholds usage fell below ...
	for (; i >= 0 && entries[i].threshold > usage; i--)
		signal(entries[i].eventfd, arg);
	// ... then up through those it reached.
	for (i++; i < static_cast<int>(size) && entries[i].threshold <= usage; i++)
		signal(entries[i].eventfd, arg);
	return i - 1;
}

int memcg_parse_event_control(const char *text, unsigned int *efd, unsigned int *cfd, const char **args)
{
	const char *p = parse_fd(text, efd);
	if (!p || *p != ' ')
		return -EINVAL;
	p = parse_fd(p + 1, cfd);
	if (!p || (*p != ' ' && *p != '\0'))
		return -EINVAL;
	*args = *p ? p + 1 : p;
	return 0;
}

int mem_cgroup_limit_order_check(bool memsw, u64 value, u64 other)
{
	if (memsw)
		return value < other ? -EINVAL : 0;
	return other < value ? -EINVAL : 0;
}

unsigned long mem_cgroup_limit_pages(u64 mem_limit, u64 memsw_limit, int swappiness, unsigned long total_swap_pages)
{
	u64 limit = mem_limit;
	if (swappiness) {
		const u64 swap = static_cast<u64>(total_swap_pages) * PAGE_BYTES;
		limit = (swap / PAGE_BYTES != total_swap_pages || limit > ~0ULL - swap) ? ~0ULL : limit + swap;
		if (limit > memsw_limit)
			limit = memsw_limit;
	}
	const u64 pages = limit / PAGE_BYTES;
	return pages ? static_cast<unsigned long>(pages) : 1;
}

unsigned long vmpressure_pressure(unsigned long scanned, unsigned long reclaimed)
{
	if (!scanned || reclaimed >= scanned)
		return 0;
	const unsigned long scale = scanned + reclaimed;
	const unsigned long pressure = scale - (reclaimed * scale / scanned);
	return pressure * 100 / scale;
}

enum vmpressure_levels vmpressure_level(unsigned long pressure)
{
	if (pressure >= vmpressure_level_critical)
		return VMPRESSURE_CRITICAL;
	if (pressure >= vmpressure_level_med)
		return VMPRESSURE_MEDIUM;
	return VMPRESSURE_LOW;
}

int vmpressure_parse_level(const char *name)
{
	for (int level = 0; level < VMPRESSURE_NUM_LEVELS; level++)
		if (!strcmp(name, level_names[level]))
			return level;
	return -EINVAL;
}

} // extern "C"
