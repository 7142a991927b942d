// Log dumpers: registered savers of the log, called on panic, oops and
// (when asked) shut-down, reading the records from the clear point on.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmsg_dump.h>
#include <varno/lockdep.h>
#include <varno/moduleparam.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>

#include "internal.h"

bool always_kmsg_dump;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

static LIST_HEAD(dump_list);
// Guards changes of dump_list; kmsg_dump walks it under RCU.
static DEFINE_SPINLOCK(dump_list_lock);

extern "C" int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	if (!dumper->dump)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(dump_list_lock);
	if (dumper->registered)
		return -EBUSY;
	dumper->registered = true;
	list_add_tail_rcu(&dumper->list, &dump_list);
	return 0;
}
EXPORT_SYMBOL_GPL(kmsg_dump_register);

extern "C" int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	int err = -EINVAL;
	{
		SpinLockIrqSaveGuard guard(dump_list_lock);
		if (dumper->registered) {
			dumper->registered = false;
			list_del_rcu(&dumper->list);
			err = 0;
		}
	}
	// No kmsg_dump may still be calling it when this returns.
	synchronize_sched();
	return err;
}
EXPORT_SYMBOL_GPL(kmsg_dump_unregister);

extern "C" void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
	dumper->cur_seq = clear_seq;
	dumper->cur_idx = clear_idx;
	dumper->next_seq = log_next_seq;
	dumper->next_idx = log_next_idx;
}

extern "C" void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
	RawSpinLockIrqSaveGuard guard(logbuf_lock);
	kmsg_dump_rewind_nolock(dumper);
}
EXPORT_SYMBOL_GPL(kmsg_dump_rewind);

extern "C" void kmsg_dump(enum kmsg_dump_reason reason)
{
	if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
		return;
	rcu_read_lock();
	struct kmsg_dumper *dumper;
	list_for_each_entry_rcu(dumper, &dump_list, list) {
		if (dumper->max_reason && reason > dumper->max_reason)
			continue;
		dumper->active = true;
		kmsg_dump_rewind(dumper);
		dumper->dump(dumper, reason);
		dumper->active = false;
	}
	rcu_read_unlock();
}

// Moves the dumper's start to the oldest record if it was overwritten.
static void dumper_catch_up_locked(struct kmsg_dumper *dumper)
{
	lockdep_assert_held(&logbuf_lock);
	if (dumper->cur_seq < log_first_seq) {
		dumper->cur_seq = log_first_seq;
		dumper->cur_idx = log_first_idx;
	}
}

extern "C" bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
					  size_t *len)
{
	size_t l = 0;
	bool ret = false;
	if (dumper->active) {
		dumper_catch_up_locked(dumper);
		if (dumper->cur_seq < log_next_seq) {
			struct printk_log *msg = log_from_idx(dumper->cur_idx);
			l = msg_print_text(msg, 0, syslog, line, size);
			dumper->cur_idx = log_next(dumper->cur_idx);
			dumper->cur_seq++;
			ret = true;
		}
	}
	if (len)
		*len = l;
	return ret;
}

extern "C" bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
				   size_t *len)
{
	RawSpinLockIrqSaveGuard guard(logbuf_lock);
	return kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
}
EXPORT_SYMBOL_GPL(kmsg_dump_get_line);

extern "C" bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size,
				     size_t *len)
{
	size_t l = 0;
	bool ret = false;
	if (dumper->active) {
		RawSpinLockIrqSaveGuard guard(logbuf_lock);
		dumper_catch_up_locked(dumper);
		if (dumper->cur_seq < dumper->next_seq) {
			// The length of the records left, then the newest that fit.
			u64 seq = dumper->cur_seq;
			u32 idx = dumper->cur_idx;
			u8 prev = 0;
			size_t total = 0;
			while (seq < dumper->next_seq) {
				struct printk_log *msg = log_from_idx(idx);
				total += msg_print_text(msg, prev, true, nullptr, 0);
				idx = log_next(idx);
				seq++;
				prev = msg->flags;
			}
			seq = dumper->cur_seq;
			idx = dumper->cur_idx;
			prev = 0;
			while (total > size && seq < dumper->next_seq) {
				struct printk_log *msg = log_from_idx(idx);
				total -= msg_print_text(msg, prev, true, nullptr, 0);
				idx = log_next(idx);
				seq++;
				prev = msg->flags;
			}
			// Nothing fits: end here rather than return empty chunks for
			// ever.
			if (seq < dumper->next_seq) {
				u64 first_seq = seq;
				u32 first_idx = idx;
				while (seq < dumper->next_seq) {
					struct printk_log *msg = log_from_idx(idx);
					l += msg_print_text(msg, prev, syslog, buf + l, size - l);
					idx = log_next(idx);
					seq++;
					prev = msg->flags;
				}
				// The next call returns the chunk before this one.
				dumper->next_seq = first_seq;
				dumper->next_idx = first_idx;
				ret = true;
			}
		}
	}
	if (len)
		*len = l;
	return ret;
}
EXPORT_SYMBOL_GPL(kmsg_dump_get_buffer);
