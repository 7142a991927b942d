// The generic /proc/sys value handlers and the base tables "kernel", "vm",
// "fs", "debug" and "dev". The variables belong to the subsystems that use
// them; this file fixes their names, modes, handlers and bounds.
//
// Every write is refused whole when a value does not fit: a value beyond 64
// bits, an integer element given a value outside 32 bits, and an
// unsigned-long element given a negative or out-of-bounds value all end the
// write with -EINVAL rather than storing a wrapped or skipped value.
#include <asm/setup.h>
#include <varno/ftrace.h>
#include <varno/kobject.h>
#include <varno/kprobes.h>
#include <varno/perf_event.h>
#include <varno/aio.h>
#include <varno/acct.h>
#include <varno/capability.h>
#include <varno/compaction.h>
#include <varno/compat.h>
#include <varno/coredump.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/dcache.h>
#include <varno/init.h>
#include <varno/hung_task.h>
#include <varno/jiffies.h>
#include <varno/nmi.h>
#include <varno/oom.h>
#include <varno/kmod.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/pipe_fs_i.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/sysrq.h>
#include <varno/kexec.h>
#include <varno/module.h>
#include <varno/uaccess.h>
#include <varno/vm_sysctl.h>
#include <varno/sched/fair_tunables.h>
#include <varno/sched/numa_balancing.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

#include "sysctl_vec.h"
#include "trace/trace.h"

using sysctl_vec::IntConv;

int sysctl_writes_strict;

namespace {
int zero = 0;
int one = 1;
int two = 2;
int neg_one = -1;
int one_hundred = 100;
int ten_thousand = 10000;
int sixty = 60;
int four = 4;
int max_uid_value = 65535;
int max_threads_min = 1;

constexpr size_t PAGE_TEXT = PAGE_SIZE - 1;

// A write at a non-zero position: in strict mode nothing is parsed and the
// whole length counts as consumed (true); otherwise the write proceeds as
// at position 0, after a one-time warning in warn mode.
bool write_at_offset_swallowed(struct ctl_table *table, size_t *lenp, loff_t *ppos)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case 1:
		*ppos += static_cast<loff_t>(*lenp);
		return true;
	case 0: {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s wrote to %s when file position was not 0!\nThis will not be supported in the future. To silence this\nwarning, set kernel.sysctl_writes_strict = -1\n",
				current->comm, table->procname);
		}
		return false;
	}
	default:
		return false;
	}
}

// A page holding the user's text, NUL-terminated; null on failure with *err.
char *copy_user_text(const void __user *buffer, size_t left, int *err)
{
	char *kbuf = reinterpret_cast<char *>(__get_free_page(GFP_TEMPORARY));
	if (!kbuf) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (copy_from_user(kbuf, buffer, left)) {
		free_page(reinterpret_cast<unsigned long>(kbuf));
		*err = -EFAULT;
		return nullptr;
	}
	kbuf[left] = 0;
	return kbuf;
}

// Renders with render(kbuf, room) into a page and copies it out.
template <typename Render>
int read_through_page(void __user *buffer, size_t *lenp, loff_t *ppos, Render render)
{
	char *kbuf = reinterpret_cast<char *>(__get_free_page(GFP_TEMPORARY));
	if (!kbuf)
		return -ENOMEM;
	size_t room = *lenp < PAGE_SIZE ? *lenp : PAGE_SIZE;
	size_t n = render(kbuf, room);
	int err = 0;
	if (copy_to_user(buffer, kbuf, n))
		err = -EFAULT;
	free_page(reinterpret_cast<unsigned long>(kbuf));
	if (err)
		return err;
	*lenp = n;
	*ppos += static_cast<loff_t>(n);
	return 0;
}

// The common walk of the vector handlers over maxlen / sizeof(T) elements:
// load(i, &neg, &lval) gives an element for reading, store(i, neg, lval)
// takes one written (false refuses it).
template <typename T, typename Load, typename Store>
int do_vec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos, Load load,
	   Store store)
{
	if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	size_t n = static_cast<size_t>(table->maxlen) / sizeof(T);
	if (!write)
		return read_through_page(buffer, lenp, ppos, [&](char *out, size_t room) {
			return sysctl_vec::read_vec(out, room, n, load);
		});
	if (write_at_offset_swallowed(table, lenp, ppos))
		return 0;
	size_t left = *lenp < PAGE_TEXT ? *lenp : PAGE_TEXT;
	int err = 0;
	char *kbuf = copy_user_text(buffer, left, &err);
	if (!kbuf)
		return err;
	auto res = sysctl_vec::write_vec(kbuf, left, n, store);
	free_page(reinterpret_cast<unsigned long>(kbuf));
	if (res.len == 0 && res.err)
		return res.err;
	*lenp = res.len;
	*ppos += static_cast<loff_t>(res.len);
	return res.err;
}

// *stored, when given, is set once a written element is stored.
int do_int_vec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos, IntConv conv,
	       const int *min, const int *max, bool *stored = nullptr)
{
	int *data = static_cast<int *>(table->data);
	return do_vec<int>(
		table, write, buffer, lenp, ppos,
		[&](size_t i, bool *neg, unsigned long *lval) {
			sysctl_vec::int_from_element(conv, READ_ONCE(data[i]), neg, lval);
		},
		[&](size_t i, bool neg, unsigned long lval) {
			int val;
			if (!sysctl_vec::int_to_element(conv, neg, lval, &val))
				return false;
			if ((min && val < *min) || (max && val > *max))
				return false;
			WRITE_ONCE(data[i], val);
			if (stored)
				*stored = true;
			return true;
		});
}

// Unsigned longs stored as value * convmul / convdiv. A negative or
// out-of-bounds value is refused like an integer element's.
int do_ulong_vec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
		 unsigned long convmul, unsigned long convdiv)
{
	auto *data = static_cast<unsigned long *>(table->data);
	const auto *min = static_cast<const unsigned long *>(table->extra1);
	const auto *max = static_cast<const unsigned long *>(table->extra2);
	return do_vec<unsigned long>(
		table, write, buffer, lenp, ppos,
		[&](size_t i, bool *neg, unsigned long *lval) {
			unsigned long v = READ_ONCE(data[i]);
			*neg = false;
			*lval = v / convmul * convdiv + v % convmul * convdiv / convmul;
		},
		[&](size_t i, bool neg, unsigned long val) {
			if (neg && val)
				return false;
			if (val > ~0UL / convmul)
				return false;
			val = val * convmul / convdiv;
			if ((min && val < *min) || (max && val > *max))
				return false;
			WRITE_ONCE(data[i], val);
			return true;
		});
}
} // namespace

extern "C" int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, IntConv::plain, nullptr, nullptr);
}
EXPORT_SYMBOL(proc_dointvec);

extern "C" int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				    loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, IntConv::plain, static_cast<const int *>(table->extra1),
			  static_cast<const int *>(table->extra2));
}
EXPORT_SYMBOL(proc_dointvec_minmax);

extern "C" int proc_dointvec_minmax_stored(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					   loff_t *ppos, bool *stored)
{
	*stored = false;
	return do_int_vec(table, write, buffer, lenp, ppos, IntConv::plain, static_cast<const int *>(table->extra1),
			  static_cast<const int *>(table->extra2), stored);
}

extern "C" int proc_dointvec_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				     loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, IntConv::jiffies, nullptr, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_jiffies);

extern "C" int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					    loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, IntConv::userhz_jiffies, nullptr, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);

extern "C" int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, IntConv::ms_jiffies, nullptr, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);

extern "C" int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				      loff_t *ppos)
{
	return do_ulong_vec(table, write, buffer, lenp, ppos, 1, 1);
}
EXPORT_SYMBOL(proc_doulongvec_minmax);

extern "C" int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void __user *buffer,
						 size_t *lenp, loff_t *ppos)
{
	return do_ulong_vec(table, write, buffer, lenp, ppos, HZ, 1000);
}
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);

// ------------------------------------------------------------ strings

extern "C" int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = static_cast<char *>(table->data);
	size_t maxlen = static_cast<size_t>(table->maxlen);
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		if (*ppos && sysctl_writes_strict == 0) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("%s wrote to %s when file position was not 0!\nThis will not be supported in the future. To silence this\nwarning, set kernel.sysctl_writes_strict = -1\n",
					current->comm, table->procname);
			}
		}
		size_t len = 0;
		if (sysctl_writes_strict == 1) {
			len = strnlen(data, maxlen);
			if (len >= maxlen)
				len = maxlen - 1;
			if (static_cast<size_t>(*ppos) > len) {
				// A write past the current end is ignored.
				*ppos += static_cast<loff_t>(*lenp);
				return 0;
			}
			len = static_cast<size_t>(*ppos);
		}
		const char __user *p = static_cast<const char __user *>(buffer);
		for (size_t i = 0; i < *lenp && len < maxlen - 1; i++, len++) {
			char c;
			if (get_user(c, p + i))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			data[len] = c;
		}
		data[len] = 0;
		*ppos += static_cast<loff_t>(*lenp);
		return 0;
	}
	size_t len = strnlen(data, maxlen);
	if (static_cast<size_t>(*ppos) > len) {
		*lenp = 0;
		return 0;
	}
	size_t off = static_cast<size_t>(*ppos);
	len -= off;
	if (len > *lenp)
		len = *lenp;
	if (len && copy_to_user(buffer, data + off, len))
		return -EFAULT;
	if (len < *lenp) {
		if (put_user('\n', static_cast<char __user *>(buffer) + len))
			return -EFAULT;
		len++;
	}
	*lenp = len;
	*ppos += static_cast<loff_t>(len);
	return 0;
}
EXPORT_SYMBOL(proc_dostring);

// ------------------------------------------------------------ bitmaps

extern "C" int proc_do_large_bitmap(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				    loff_t *ppos)
{
	unsigned long bitmap_len = static_cast<unsigned long>(table->maxlen);
	unsigned long *bitmap = *static_cast<unsigned long **>(table->data);
	if (!bitmap || !bitmap_len || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (!write)
		return read_through_page(buffer, lenp, ppos, [&](char *out, size_t room) {
			sysctl_vec::Out o{out, room};
			bool first = true;
			for (unsigned long bit = 0; bit < bitmap_len;) {
				if (!test_bit(bit, bitmap)) {
					bit++;
					continue;
				}
				unsigned long last = bit;
				while (last + 1 < bitmap_len && test_bit(last + 1, bitmap))
					last++;
				if (!first)
					o.put_char(',');
				o.put_long(bit, false);
				if (last != bit) {
					o.put_char('-');
					o.put_long(last, false);
				}
				first = false;
				bit = last + 1;
			}
			o.put_char('\n');
			return room - o.left;
		});

	size_t left = *lenp < PAGE_TEXT ? *lenp : PAGE_TEXT;
	int err = 0;
	char *kbuf = copy_user_text(buffer, left, &err);
	if (!kbuf)
		return err;
	size_t words = BITS_TO_LONGS(bitmap_len);
	auto *tmp = static_cast<unsigned long *>(kzalloc(words * sizeof(unsigned long), GFP_KERNEL));
	if (!tmp) {
		free_page(reinterpret_cast<unsigned long>(kbuf));
		return -ENOMEM;
	}
	const char *p = kbuf;
	// Leading and trailing newlines are skipped.
	while (left && *p == '\n') {
		p++;
		left--;
	}
	static constexpr char tr_a[] = {'-', ',', '\n'};
	static constexpr char tr_b[] = {',', '\n', 0};
	while (!err && left) {
		unsigned long val_a, val_b;
		bool neg;
		char c;
		err = sysctl_vec::get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
		if (err)
			break;
		if (val_a >= bitmap_len || neg) {
			err = -EINVAL;
			break;
		}
		val_b = val_a;
		if (left) {
			p++;
			left--;
		}
		if (c == '-') {
			err = sysctl_vec::get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
			if (err)
				break;
			if (val_b >= bitmap_len || neg || val_a > val_b) {
				err = -EINVAL;
				break;
			}
			if (left) {
				p++;
				left--;
			}
		}
		for (unsigned long b = val_a; b <= val_b; b++)
			set_bit(b, tmp);
		while (left && *p == '\n') {
			p++;
			left--;
		}
	}
	if (!err) {
		if (*ppos) {
			for (size_t i = 0; i < words; i++)
				bitmap[i] |= tmp[i];
		} else {
			memcpy(bitmap, tmp, words * sizeof(unsigned long));
		}
		*ppos += static_cast<loff_t>(*lenp);
	}
	kfree(tmp);
	free_page(reinterpret_cast<unsigned long>(kbuf));
	return err;
}

// ------------------------------------------------------------ special handlers

static int proc_taint(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long tmptaint = get_taint();
	struct ctl_table t = *table;
	t.data = &tmptaint;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		// Bits can be added, never cleared.
		for (unsigned int i = 0; i < BITS_PER_LONG && (tmptaint >> i); i++)
			if ((tmptaint >> i) & 1)
				add_taint(i, LOCKDEP_STILL_OK);
	}
	return err;
}

static int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					 loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

extern "C" int suid_dumpable;

// A set-id program's core goes only to a handler or a fully named file:
// say so when the two settings together would refuse every such dump.
static void validate_coredump_safety()
{
	if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
		pr_warn("Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified core dump path required.\n");
}

static int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					 loff_t *ppos)
{
	int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!error)
		validate_coredump_safety();
	return error;
}

static int proc_dostring_coredump(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				  loff_t *ppos)
{
	int error = proc_dostring(table, write, buffer, lenp, ppos);
	if (!error)
		validate_coredump_safety();
	return error;
}

extern "C" struct pid *cad_pid;

static int proc_do_cad_pid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	pid_t tmp = pid_vnr(cad_pid);
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	int r = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (r || !write)
		return r;
	struct pid *new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	put_pid(__atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_SEQ_CST));
	return 0;
}

// kernel.sysrq: the value goes through the SysRq code, which acts on a
// change between off and on; the variable is never written behind it.
static int sysrq_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	int tmp = READ_ONCE(sysrq_enabled);
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return sysrq_toggle_support(tmp);
}

// ------------------------------------------------------------ owners' actions

template <void (*Written)(void), proc_handler_fn *Handler>
static int then_notify(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = Handler(table, write, buffer, lenp, ppos);
	if (!ret && write)
		Written();
	return ret;
}

// fs.pipe-max-size: the pipe code checks and rounds the value it stores.
static int pipe_proc_fn(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long value = READ_ONCE(pipe_max_size);
	struct ctl_table t = *table;
	t.data = &value;
	t.maxlen = sizeof(value);
	int ret = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return pipe_max_size_set(value);
}


// ------------------------------------------------------------ base tables

extern "C" {
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
proc_handler_fn sched_proc_update_handler;
}
enum sched_tunable_scaling : unsigned int;
extern enum sched_tunable_scaling sysctl_sched_tunable_scaling;
extern "C" {
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_sched_time_avg;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
proc_handler_fn sched_rt_handler;
proc_handler_fn sched_rr_handler;
extern int sched_rr_timeslice;
extern unsigned int sysctl_sched_autogroup_enabled;
extern unsigned int sysctl_timer_migration;
extern int panic_timeout;
extern int panic_on_oops;
extern int print_fatal_signals;
extern int C_A_D;
extern int max_threads;
extern int unprivileged_userns_clone;
extern int overflowuid;
extern int overflowgid;
extern int console_printk[4];
extern int printk_delay_msec;
extern int dmesg_restrict;
extern int kptr_restrict;
extern int unknown_nmi_panic;
extern int watchdog_user_enabled;
extern int watchdog_thresh;
extern int softlockup_panic;
extern int sysctl_softlockup_all_cpu_backtrace;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern int kstack_depth_to_print;
extern int io_delay_type;
extern int randomize_va_space;
extern int max_lock_depth;
extern char poweroff_cmd[];
extern char modprobe_path[];
extern int show_unhandled_signals;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern int page_cluster;
extern int laptop_mode;
extern int block_dump;
extern "C" proc_handler_fn pdflush_proc_obsolete;
extern int sysctl_vfs_cache_pressure;
extern int sysctl_legacy_va_layout;
extern int zone_reclaim_mode;
extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;
extern unsigned long dac_mmap_min_addr;
extern "C" proc_handler_fn mmap_min_addr_handler;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int sysctl_max_map_count;
extern int hugepages_treat_as_movable;
extern int sysctl_hugetlb_shm_group;
proc_handler_fn hugetlb_sysctl_handler;
proc_handler_fn hugetlb_mempolicy_sysctl_handler;
proc_handler_fn hugetlb_overcommit_handler;
extern int min_free_kbytes;
extern int percpu_pagelist_fraction;
extern int sysctl_drop_caches;
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern unsigned int sysctl_nr_open;
extern int sysctl_nr_open_min;
extern int sysctl_nr_open_max;
extern int sysctl_lowmem_reserve_ratio[];
extern struct files_stat_struct files_stat;
}

// Fork refuses every process once threads-max is below 1: the
// administrator's own shell included. Keep it at least 1.
static int ngroups_max_value = 65536;
// Bounds of the fair class's latency tunables (ns) and of their scaling.
static int min_sched_granularity_ns = sched_granularity_min_ns;
static int max_sched_granularity_ns = sched_granularity_max_ns;
static int min_wakeup_granularity_ns = sched_wakeup_granularity_min_ns;
static int max_wakeup_granularity_ns = sched_wakeup_granularity_max_ns;
static int min_sched_tunable_scaling = 0;
static int max_sched_tunable_scaling = 2;
static int cap_last_cap_value = 37;
static int extfrag_threshold_max = 1000;

template <typename T>
static constexpr struct ctl_table entry(const char *name, T *data, int maxlen, umode_t mode, proc_handler_fn *handler,
					void *extra1 = nullptr, void *extra2 = nullptr)
{
	return {name, data, maxlen, mode, nullptr, handler, nullptr, extra1, extra2};
}

static constexpr struct ctl_table int_entry(const char *name, int *data, umode_t mode = 0644,
					    proc_handler_fn *handler = proc_dointvec, void *min = nullptr,
					    void *max = nullptr)
{
	return {name, data, sizeof(int), mode, nullptr, handler, nullptr, min, max};
}

static constexpr struct ctl_table dir_entry(const char *name, struct ctl_table *child)
{
	return {name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr};
}

// What user-mode helpers may keep of the bounding and inheritable sets.
static struct ctl_table usermodehelper_table[] = {
	entry("bset", &usermodehelper_bset, 2 * sizeof(unsigned long), 0600, proc_cap_handler),
	entry("inheritable", &usermodehelper_inheritable, 2 * sizeof(unsigned long), 0600, proc_cap_handler),
	{},
};

static struct ctl_table kern_table[] = {
	entry("sched_child_runs_first", &sysctl_sched_child_runs_first, sizeof(unsigned int), 0644, proc_dointvec),
	entry("sched_min_granularity_ns", &sysctl_sched_min_granularity, sizeof(unsigned int), 0644,
	      sched_proc_update_handler, &min_sched_granularity_ns, &max_sched_granularity_ns),
	entry("sched_latency_ns", &sysctl_sched_latency, sizeof(unsigned int), 0644, sched_proc_update_handler,
	      &min_sched_granularity_ns, &max_sched_granularity_ns),
	entry("sched_wakeup_granularity_ns", &sysctl_sched_wakeup_granularity, sizeof(unsigned int), 0644,
	      sched_proc_update_handler, &min_wakeup_granularity_ns, &max_wakeup_granularity_ns),
	// The scaling is an enumeration; the handler stores it itself.
	entry("sched_tunable_scaling", &sysctl_sched_tunable_scaling, sizeof(unsigned int), 0644,
	      sched_proc_update_handler, &min_sched_tunable_scaling, &max_sched_tunable_scaling),
	entry("sched_migration_cost_ns", &sysctl_sched_migration_cost, sizeof(unsigned int), 0644, proc_dointvec),
	entry("sched_nr_migrate", &sysctl_sched_nr_migrate, sizeof(unsigned int), 0644, proc_dointvec),
	entry("sched_time_avg_ms", &sysctl_sched_time_avg, sizeof(unsigned int), 0644, proc_dointvec),
	entry("timer_migration", &sysctl_timer_migration, sizeof(unsigned int), 0644, proc_dointvec_minmax, &zero,
	      &one),
	entry("numa_balancing_scan_delay_ms", &sysctl_numa_balancing_scan_delay, sizeof(unsigned int), 0644,
	      proc_dointvec),
	entry("numa_balancing_scan_period_min_ms", &sysctl_numa_balancing_scan_period_min, sizeof(unsigned int),
	      0644, proc_dointvec),
	entry("numa_balancing_scan_period_max_ms", &sysctl_numa_balancing_scan_period_max, sizeof(unsigned int),
	      0644, proc_dointvec),
	entry("numa_balancing_scan_size_mb", &sysctl_numa_balancing_scan_size, sizeof(unsigned int), 0644,
	      proc_dointvec),
	// The state lives in the scheduler feature NUMA; the handler reads
	// and writes it through a copy of this entry.
	entry("numa_balancing", static_cast<unsigned int *>(nullptr), sizeof(unsigned int), 0644,
	      sysctl_numa_balancing),
	entry("sched_rt_period_us", &sysctl_sched_rt_period, sizeof(unsigned int), 0644, sched_rt_handler),
	int_entry("sched_rt_runtime_us", &sysctl_sched_rt_runtime, 0644, sched_rt_handler),
	int_entry("sched_rr_timeslice_ms", &sched_rr_timeslice, 0644, sched_rr_handler),
	entry("sched_autogroup_enabled", &sysctl_sched_autogroup_enabled, sizeof(unsigned int), 0644,
	      proc_dointvec_minmax, &zero, &one),
	int_entry("panic", &panic_timeout),
	int_entry("core_uses_pid", &core_uses_pid),
	entry("core_pattern", core_pattern, CORENAME_MAX_SIZE, 0644, proc_dostring_coredump),
	entry("core_pipe_limit", &core_pipe_limit, sizeof(unsigned int), 0644, proc_dointvec),
	// While 0, only CAP_SYS_ADMIN makes user namespaces with clone or
	// unshare.
	int_entry("unprivileged_userns_clone", &unprivileged_userns_clone),
	entry("tainted", static_cast<unsigned long *>(nullptr), sizeof(long), 0644, proc_taint),
	int_entry("sysctl_writes_strict", &sysctl_writes_strict, 0644, proc_dointvec_minmax, &neg_one, &one),
	int_entry("print-fatal-signals", &print_fatal_signals),
	int_entry("ctrl-alt-del", &C_A_D),
	int_entry("ftrace_enabled", &ftrace_enabled, 0644, ftrace_enable_sysctl),
	int_entry("stack_tracer_enabled", &stack_tracer_enabled, 0644, stack_trace_sysctl),
	int_entry("ftrace_dump_on_oops", &ftrace_dump_on_oops),
	int_entry("traceoff_on_warning", &__disable_trace_on_warning),
	// One way: once set, no kexec image can be loaded.
	int_entry("kexec_load_disabled", &kexec_load_disabled, 0644, proc_dointvec_minmax, &one, &one),
	entry("modprobe", modprobe_path, 256, 0644, proc_dostring),
	// One way: loading and unloading modules cannot be switched back on.
	int_entry("modules_disabled", &modules_disabled, 0644, proc_dointvec_minmax, &one, &one),
	// The program run for each uevent, also set through /sys/kernel/uevent_helper.
	entry("hotplug", uevent_helper, uevent_helper_size, 0644, proc_dostring),
	// Process accounting's resume and suspend thresholds and check interval.
	entry("acct", acct_parm, 3 * sizeof(int), 0644, proc_dointvec),
	entry("sysrq", static_cast<int *>(nullptr), sizeof(int), 0644, sysrq_sysctl_handler),
	entry("cad_pid", static_cast<int *>(nullptr), sizeof(int), 0600, proc_do_cad_pid),
	int_entry("threads-max", &max_threads, 0644, proc_dointvec_minmax, &max_threads_min, nullptr),
	dir_entry("usermodehelper", usermodehelper_table),
	int_entry("overflowuid", &overflowuid, 0644, proc_dointvec_minmax, &zero, &max_uid_value),
	int_entry("overflowgid", &overflowgid, 0644, proc_dointvec_minmax, &zero, &max_uid_value),
	// Bounded by the limits pidmap_init set from the number of CPUs.
	int_entry("pid_max", &pid_max, 0644, proc_dointvec_minmax, &pid_max_min, &pid_max_max),
	int_entry("panic_on_oops", &panic_on_oops),
	entry("printk", console_printk, sizeof(console_printk), 0644, proc_dointvec),
	int_entry("printk_ratelimit", &printk_ratelimit_state.interval, 0644, proc_dointvec_jiffies),
	int_entry("printk_ratelimit_burst", &printk_ratelimit_state.burst),
	int_entry("printk_delay", &printk_delay_msec, 0644, proc_dointvec_minmax, &zero, &ten_thousand),
	int_entry("dmesg_restrict", &dmesg_restrict, 0644, proc_dointvec_minmax_sysadmin, &zero, &one),
	int_entry("kptr_restrict", &kptr_restrict, 0644, proc_dointvec_minmax_sysadmin, &zero, &two),
	int_entry("ngroups_max", &ngroups_max_value, 0444),
	int_entry("cap_last_cap", &cap_last_cap_value, 0444),
	int_entry("watchdog", &watchdog_user_enabled, 0644, proc_dowatchdog, &zero, &one),
	int_entry("watchdog_thresh", &watchdog_thresh, 0644, proc_dowatchdog, &zero, &sixty),
	int_entry("softlockup_panic", &softlockup_panic, 0644, proc_dointvec_minmax, &zero, &one),
	int_entry("softlockup_all_cpu_backtrace", &sysctl_softlockup_all_cpu_backtrace, 0644, proc_dointvec_minmax,
		  &zero, &one),
	int_entry("nmi_watchdog", &watchdog_user_enabled, 0644, proc_dowatchdog, &zero, &one),
	int_entry("unknown_nmi_panic", &unknown_nmi_panic),
	int_entry("panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi),
	int_entry("panic_on_io_nmi", &panic_on_io_nmi),
	int_entry("bootloader_type", &bootloader_type, 0444),
	int_entry("bootloader_version", &bootloader_version, 0444),
	int_entry("kstack_depth_to_print", &kstack_depth_to_print),
	int_entry("io_delay_type", &io_delay_type),
	int_entry("randomize_va_space", &randomize_va_space),
	int_entry("hung_task_panic", &sysctl_hung_task_panic, 0644, proc_dointvec_minmax, &zero, &one),
	int_entry("hung_task_check_count", &sysctl_hung_task_check_count, 0644, proc_dointvec_minmax, &zero),
	entry("hung_task_timeout_secs", &sysctl_hung_task_timeout_secs, sizeof(unsigned long), 0644,
	      proc_dohung_task_timeout_secs, nullptr, const_cast<unsigned long *>(&hung_task_timeout_max)),
	int_entry("hung_task_warnings", &sysctl_hung_task_warnings, 0644, proc_dointvec_minmax, &neg_one),
	int_entry("compat-log", &compat_log),
	int_entry("max_lock_depth", &max_lock_depth),
	entry("poweroff_cmd", poweroff_cmd, 256, 0644, proc_dostring),
	int_entry("perf_event_paranoid", &sysctl_perf_event_paranoid),
	int_entry("perf_event_mlock_kb", &sysctl_perf_event_mlock),
	int_entry("perf_event_max_sample_rate", &sysctl_perf_event_sample_rate, 0644, perf_proc_update_handler, &one),
	int_entry("perf_cpu_time_max_percent", &sysctl_perf_cpu_time_max_percent, 0644,
		  perf_cpu_time_max_percent_handler, &zero, &one_hundred),
	{},
};

static struct ctl_table vm_table[] = {
	int_entry("overcommit_memory", &sysctl_overcommit_memory, 0644, proc_dointvec_minmax, &zero, &two),
	int_entry("panic_on_oom", &sysctl_panic_on_oom, 0644, proc_dointvec_minmax, &zero, &two),
	int_entry("oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, 0644, proc_dointvec),
	int_entry("oom_dump_tasks", &sysctl_oom_dump_tasks, 0644, proc_dointvec),
	int_entry("overcommit_ratio", &sysctl_overcommit_ratio, 0644, overcommit_ratio_handler),
	entry("overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644,
	      overcommit_kbytes_handler),
	int_entry("page-cluster", &page_cluster, 0644, proc_dointvec_minmax, &zero),
	int_entry("dirty_background_ratio", &dirty_background_ratio, 0644, dirty_background_ratio_handler),
	entry("dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644,
	      dirty_background_bytes_handler),
	int_entry("dirty_ratio", &vm_dirty_ratio, 0644, dirty_ratio_handler),
	entry("dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, dirty_bytes_handler),
	entry("dirty_writeback_centisecs", &dirty_writeback_interval, sizeof(unsigned int), 0644,
	      dirty_writeback_centisecs_handler),
	entry("dirty_expire_centisecs", &dirty_expire_interval, sizeof(unsigned int), 0644, proc_dointvec_minmax,
	      &zero),
	entry("nr_pdflush_threads", static_cast<int *>(nullptr), 0, 0444, pdflush_proc_obsolete),
	int_entry("swappiness", &vm_swappiness, 0644, proc_dointvec_minmax, &zero, &one_hundred),
	// The default huge-page pool: its size (over all nodes, or over the
	// writer's policy nodes) and its surplus limit.
	entry("nr_hugepages", static_cast<unsigned long *>(nullptr), sizeof(unsigned long), 0644,
	      hugetlb_sysctl_handler),
	entry("nr_hugepages_mempolicy", static_cast<unsigned long *>(nullptr), sizeof(unsigned long), 0644,
	      hugetlb_mempolicy_sysctl_handler),
	int_entry("hugetlb_shm_group", &sysctl_hugetlb_shm_group),
	int_entry("hugepages_treat_as_movable", &hugepages_treat_as_movable),
	entry("nr_overcommit_hugepages", static_cast<unsigned long *>(nullptr), sizeof(unsigned long), 0644,
	      hugetlb_overcommit_handler),
	entry("lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, 3 * sizeof(int), 0644,
	      lowmem_reserve_ratio_sysctl_handler),
	int_entry("drop_caches", &sysctl_drop_caches, 0644, drop_caches_sysctl_handler, &one, &four),
	int_entry("compact_memory", &sysctl_compact_memory, 0200, sysctl_compaction_handler),
	int_entry("extfrag_threshold", &sysctl_extfrag_threshold, 0644, sysctl_extfrag_handler, &zero,
		  &extfrag_threshold_max),
	int_entry("min_free_kbytes", &min_free_kbytes, 0644, min_free_kbytes_sysctl_handler, &zero),
	int_entry("percpu_pagelist_fraction", &percpu_pagelist_fraction, 0644, percpu_pagelist_fraction_sysctl_handler,
		  &zero),
	entry("numa_zonelist_order", numa_zonelist_order, NUMA_ZONELIST_ORDER_LEN, 0644,
	      numa_zonelist_order_handler),
	int_entry("max_map_count", &sysctl_max_map_count, 0644, proc_dointvec_minmax, &zero),
	int_entry("laptop_mode", &laptop_mode, 0644, proc_dointvec_jiffies),
	int_entry("block_dump", &block_dump, 0644, proc_dointvec, &zero),
	// Bounded below: a negative pressure would turn the cache counts the
	// shrinkers report negative.
	int_entry("vfs_cache_pressure", &sysctl_vfs_cache_pressure, 0644, proc_dointvec_minmax, &zero),
	int_entry("legacy_va_layout", &sysctl_legacy_va_layout, 0644, proc_dointvec, &zero),
	int_entry("zone_reclaim_mode", &zone_reclaim_mode, 0644, proc_dointvec_minmax, &zero),
	int_entry("min_unmapped_ratio", &sysctl_min_unmapped_ratio, 0644, sysctl_min_unmapped_ratio_sysctl_handler, &zero,
		  &one_hundred),
	int_entry("min_slab_ratio", &sysctl_min_slab_ratio, 0644, sysctl_min_slab_ratio_sysctl_handler, &zero,
		  &one_hundred),
	int_entry("stat_interval", &sysctl_stat_interval, 0644, proc_dointvec_jiffies),
	entry("mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long), 0644, mmap_min_addr_handler),
	entry("scan_unevictable_pages", &scan_unevictable_pages, sizeof(scan_unevictable_pages), 0644,
	      scan_unevictable_handler),
	int_entry("memory_failure_early_kill", &sysctl_memory_failure_early_kill, 0644, proc_dointvec_minmax, &zero,
		  &one),
	int_entry("memory_failure_recovery", &sysctl_memory_failure_recovery, 0644, proc_dointvec_minmax, &zero,
		  &one),
	entry("user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax),
	entry("admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644,
	      proc_doulongvec_minmax),
	{},
};

static struct ctl_table binfmt_misc_table[] = {
	{},
};

static struct ctl_table fs_table[] = {
	entry("inode-nr", static_cast<long *>(nullptr), 2 * sizeof(long), 0444, proc_nr_inodes),
	entry("inode-state", static_cast<long *>(nullptr), 7 * sizeof(long), 0444, proc_nr_inodes),
	entry("file-nr", &files_stat, 3 * sizeof(long), 0444, proc_nr_files),
	entry("file-max", &files_stat.max_files, sizeof(files_stat.max_files), 0644, proc_doulongvec_minmax),
	entry("nr_open", &sysctl_nr_open, sizeof(unsigned int), 0644, proc_dointvec_minmax, &sysctl_nr_open_min,
	      &sysctl_nr_open_max),
	entry("dentry-state", static_cast<long *>(nullptr), 6 * sizeof(long), 0444, proc_nr_dentry),
	int_entry("leases-enable", &leases_enable),
	int_entry("lease-break-time", &lease_break_time),
	entry("aio-nr", &aio_nr, sizeof(aio_nr), 0444, proc_doulongvec_minmax),
	entry("aio-max-nr", &aio_max_nr, sizeof(aio_max_nr), 0644, proc_doulongvec_minmax),
	int_entry("protected_symlinks", &sysctl_protected_symlinks, 0600, proc_dointvec_minmax, &zero, &one),
	int_entry("protected_hardlinks", &sysctl_protected_hardlinks, 0600, proc_dointvec_minmax, &zero, &one),
	int_entry("suid_dumpable", &suid_dumpable, 0644, proc_dointvec_minmax_coredump, &zero, &two),
	// Filled by the miscellaneous binary formats, which this system does not have.
	dir_entry("binfmt_misc", binfmt_misc_table),
	entry("pipe-max-size", &pipe_max_size, sizeof(unsigned long), 0644, pipe_proc_fn),
	{},
};

static struct ctl_table debug_table[] = {
	int_entry("exception-trace", &show_unhandled_signals),
	int_entry("kprobes-optimization", &sysctl_kprobes_optimization, 0644, proc_kprobes_optimization_handler, &zero,
		  &one),
	{},
};

static struct ctl_table dev_table[] = {
	{},
};

static struct ctl_table sysctl_base_table[] = {
	dir_entry("kernel", kern_table), dir_entry("vm", vm_table),   dir_entry("fs", fs_table),
	dir_entry("debug", debug_table), dir_entry("dev", dev_table), {},
};

extern "C" int __init sysctl_init(void)
{
	register_sysctl_table(sysctl_base_table);
	return 0;
}
