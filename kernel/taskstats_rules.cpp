// Taskstats wire layout and CPU list parsing (varno/taskstats_rules.h).
#include <varno/bitmap.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/taskstats_rules.h>

using namespace taskstats_rules;

namespace {

void put_header(void *at, int len, int type)
{
	const u16 header[2] = {static_cast<u16>(len), static_cast<u16>(type)};
	memcpy(at, header, sizeof(header));
}

} // namespace

extern "C" void taskstats_put_part(void *buf, int aggr, int id_type, u32 id, const struct taskstats *record)
{
	auto *p = static_cast<char *>(buf);
	memset(p, 0, TASKSTATS_PART_SIZE);
	put_header(p, TASKSTATS_PART_SIZE, aggr);
	put_header(p + TASKSTATS_NLA_HDRLEN, TASKSTATS_ID_ATTR_SIZE, id_type);
	memcpy(p + 2 * TASKSTATS_NLA_HDRLEN, &id, sizeof(id));
	char *stats = p + TASKSTATS_NLA_HDRLEN + TASKSTATS_ID_ATTR_SIZE;
	put_header(stats, TASKSTATS_STATS_ATTR_SIZE, TASKSTATS_TYPE_STATS);
	memcpy(stats + TASKSTATS_NLA_HDRLEN, record, sizeof(*record));
}

extern "C" int taskstats_parse_cpulist(const void *data, int len, unsigned long *bits)
{
	if (len > TASKSTATS_CPUMASK_MAXLEN)
		return -E2BIG;
	if (len < 1)
		return -EINVAL;
	auto *text = static_cast<char *>(kmalloc(static_cast<size_t>(len) + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	// The text ends at its first NUL or at the end of the payload.
	memcpy(text, data, static_cast<size_t>(len));
	text[len] = '\0';
	const int ret = bitmap_parselist(text, bits, static_cast<int>(TASKSTATS_CPULIST_CPUS));
	kfree(text);
	return ret;
}
