// CFQ's tunables: the elevator's sysfs files, one per field of the
// instance, each with its least value and its unit (milliseconds are
// kept as ticks).
#include "cfq-internal.h"

#include <varno/elevator.h>
#include <varno/sprintf.h>

#include "cfq-rules.h"

namespace {

using namespace cfq;

enum class Unit { count, ms, flag };

template <unsigned int &(*Field)(cfq_data *), unsigned int Min, Unit U>
ssize_t tunable_show(struct elevator_queue *e, char *page)
{
	unsigned int v = Field(static_cast<cfq_data *>(e->elevator_data));
	return sprintf(page, "%u\n", U == Unit::ms ? cfq_rules::ticks_to_ms(v) : v);
}

template <unsigned int &(*Field)(cfq_data *), unsigned int Min, Unit U>
ssize_t tunable_store(struct elevator_queue *e, const char *page, size_t count)
{
	unsigned int v = cfq_rules::parse_tunable(page);
	if (v < Min)
		v = Min;
	if (U == Unit::flag && v)
		v = 1;
	if (U == Unit::ms)
		v = cfq_rules::ms_to_ticks(v);
	Field(static_cast<cfq_data *>(e->elevator_data)) = v;
	return static_cast<ssize_t>(count);
}

template <unsigned int &(*Field)(cfq_data *), unsigned int Min, Unit U>
constexpr struct elv_fs_entry tunable(const char *name)
{
	return {{name, 0644}, tunable_show<Field, Min, U>, tunable_store<Field, Min, U>};
}

unsigned int &f_quantum(cfq_data *d) { return d->cfq_quantum; }
unsigned int &f_fifo_expire_sync(cfq_data *d) { return d->cfq_fifo_expire[1]; }
unsigned int &f_fifo_expire_async(cfq_data *d) { return d->cfq_fifo_expire[0]; }
unsigned int &f_back_seek_max(cfq_data *d) { return d->cfq_back_max; }
unsigned int &f_back_seek_penalty(cfq_data *d) { return d->cfq_back_penalty; }
unsigned int &f_slice_sync(cfq_data *d) { return d->cfq_slice[1]; }
unsigned int &f_slice_async(cfq_data *d) { return d->cfq_slice[0]; }
unsigned int &f_slice_async_rq(cfq_data *d) { return d->cfq_slice_async_rq; }
unsigned int &f_slice_idle(cfq_data *d) { return d->cfq_slice_idle; }
unsigned int &f_group_idle(cfq_data *d) { return d->cfq_group_idle; }
unsigned int &f_low_latency(cfq_data *d) { return d->cfq_latency; }
unsigned int &f_target_latency(cfq_data *d) { return d->cfq_target_latency; }

} // namespace

namespace cfq {

struct elv_fs_entry cfq_attrs[] = {
	tunable<f_quantum, 1, Unit::count>("quantum"),
	tunable<f_fifo_expire_sync, 1, Unit::ms>("fifo_expire_sync"),
	tunable<f_fifo_expire_async, 1, Unit::ms>("fifo_expire_async"),
	tunable<f_back_seek_max, 0, Unit::count>("back_seek_max"),
	tunable<f_back_seek_penalty, 1, Unit::count>("back_seek_penalty"),
	tunable<f_slice_sync, 1, Unit::ms>("slice_sync"),
	tunable<f_slice_async, 1, Unit::ms>("slice_async"),
	tunable<f_slice_async_rq, 1, Unit::count>("slice_async_rq"),
	tunable<f_slice_idle, 0, Unit::ms>("slice_idle"),
	tunable<f_group_idle, 0, Unit::ms>("group_idle"),
	tunable<f_low_latency, 0, Unit::flag>("low_latency"),
	tunable<f_target_latency, 1, Unit::ms>("target_latency"),
	{},
};

} // namespace cfq
