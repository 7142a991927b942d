// The scheduling domains as administrators see them: the "sched_debug"
// printout of each chain as it is attached, and the per-domain sysctl
// tree under /proc/sys/kernel/sched_domain.
//
// Both read the chains that only the rebuild under sched_domains_mutex
// changes, so they run under it too. The sysctl entries point straight at
// the live domains' fields: the tree is unregistered (which waits for
// readers and writers in progress) before any chain is replaced and freed,
// and built again from the new chains afterwards.
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "domain_debug.h"
#include "sched.h"

// The entries as the sysctl core reads them: 64 bytes each.
static_assert(sizeof(struct ctl_table) == 64);
static_assert(offsetof(struct ctl_table, procname) == 0);
static_assert(offsetof(struct ctl_table, data) == 8);
static_assert(offsetof(struct ctl_table, maxlen) == 16);
static_assert(offsetof(struct ctl_table, mode) == 20);
static_assert(offsetof(struct ctl_table, child) == 24);
static_assert(offsetof(struct ctl_table, proc_handler) == 32);
static_assert(offsetof(struct ctl_table, poll) == 40);
static_assert(offsetof(struct ctl_table, extra1) == 48);
static_assert(offsetof(struct ctl_table, extra2) == 56);
// The int entries are unsigned ints of the domain read as ints.
static_assert(sizeof(unsigned int) == sizeof(int));
static_assert(sizeof(u64) == sizeof(unsigned long));

constinit struct sd_debug_capture *sd_debug_capture;
constinit struct cpumask sched_domains_tmpmask;
constinit int min_load_idx = 0;
constinit int max_load_idx = 4;

extern "C" {
constinit int sched_debug_enabled;

static int __init sched_debug_setup(char *)
{
	sched_debug_enabled = 1;
	return 0;
}
early_param("sched_debug", sched_debug_setup);
}

namespace {

// ------------------------------------------------------------ printout

enum class SdLog { debug, cont, err };

// One piece of the printout, to the log or to the capture.
__printf(2, 3) void sd_log(SdLog level, const char *fmt, ...)
{
	char line[320];
	va_list args;
	va_start(args, fmt);
	vscnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	if (struct sd_debug_capture *cap = sd_debug_capture) {
		if (!cap->buf || cap->len + 1 >= cap->size)
			return;
		const char *marker = level == SdLog::debug ? "<7>" : level == SdLog::err ? "<3>" : "";
		cap->len += static_cast<size_t>(
			scnprintf(cap->buf + cap->len, cap->size - cap->len, "%s%s", marker, line));
		return;
	}
	switch (level) {
	case SdLog::debug:
		printk(KERN_DEBUG "%s", line);
		break;
	case SdLog::err:
		printk(KERN_ERR "%s", line);
		break;
	case SdLog::cont:
		pr_cont("%s", line);
		break;
	}
}

// ------------------------------------------------------------ sysctl tree

constinit struct ctl_table sd_ctl_root[] = {
	{.procname = "kernel", .mode = 0555, .child = sd_ctl_dir},
	{},
};

// The child of a directory whose own table could not be had: it stays,
// empty. Never freed.
constinit struct ctl_table sd_ctl_empty[1] = {};

void set_table_entry(struct ctl_table *entry, const char *procname, void *data, int maxlen, umode_t mode,
		     proc_handler_fn *handler, bool load_idx)
{
	entry->procname = procname;
	entry->data = data;
	entry->maxlen = maxlen;
	entry->mode = mode;
	entry->proc_handler = handler;
	if (load_idx) {
		entry->extra1 = &min_load_idx;
		entry->extra2 = &max_load_idx;
	}
}

// The 13 files of one domain, pointing at its fields.
struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd)
{
	struct ctl_table *table = sd_alloc_ctl_entry(sd_ctl_domain_files + 1);
	if (!table)
		return nullptr;
	constexpr int ulong = sizeof(unsigned long);
	constexpr int sint = sizeof(int);
	set_table_entry(&table[0], "min_interval", &sd->min_interval, ulong, 0644, proc_doulongvec_minmax, false);
	set_table_entry(&table[1], "max_interval", &sd->max_interval, ulong, 0644, proc_doulongvec_minmax, false);
	set_table_entry(&table[2], "busy_idx", &sd->busy_idx, sint, 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[3], "idle_idx", &sd->idle_idx, sint, 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[4], "newidle_idx", &sd->newidle_idx, sint, 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[5], "wake_idx", &sd->wake_idx, sint, 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[6], "forkexec_idx", &sd->forkexec_idx, sint, 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[7], "busy_factor", &sd->busy_factor, sint, 0644, proc_dointvec_minmax, false);
	set_table_entry(&table[8], "imbalance_pct", &sd->imbalance_pct, sint, 0644, proc_dointvec_minmax, false);
	set_table_entry(&table[9], "cache_nice_tries", &sd->cache_nice_tries, sint, 0644, proc_dointvec_minmax,
			false);
	set_table_entry(&table[10], "flags", &sd->flags, sint, 0644, proc_dointvec_minmax, false);
	set_table_entry(&table[11], "max_newidle_lb_cost", &sd->max_newidle_lb_cost, ulong, 0644,
			proc_doulongvec_minmax, false);
	// Read-only: the level's name is a constant string.
	set_table_entry(&table[12], "name", const_cast<char *>(sd->name), 128, 0444, proc_dostring, false);
	return table;
}

// A directory entry named name%d: its name is duplicated, its child given.
// False without memory for the name (the entry stays empty).
bool set_dir_entry(struct ctl_table *entry, const char *prefix, int n, struct ctl_table *child)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%s%d", prefix, n);
	char *name = kstrdup(buf, GFP_KERNEL);
	if (!name)
		return false;
	entry->procname = name;
	entry->mode = 0555;
	entry->child = child;
	return true;
}

// One "domainN" directory per domain of cpu's chain, lowest first. A
// domain whose files or name could not be had is left out; the others
// keep their place in the chain as their number.
struct ctl_table *sd_alloc_ctl_cpu_table(int cpu)
{
	struct sched_domain *lowest = rcu_dereference_protected(cpu_rq(cpu)->sd, true);
	int domain_num = 0;
	for (struct sched_domain *sd = lowest; sd; sd = sd->parent)
		domain_num++;
	struct ctl_table *table = sd_alloc_ctl_entry(domain_num + 1);
	if (!table)
		return nullptr;
	struct ctl_table *entry = table;
	int i = 0;
	for (struct sched_domain *sd = lowest; sd; sd = sd->parent, i++) {
		struct ctl_table *files = sd_alloc_ctl_domain_table(sd);
		if (!files)
			continue;
		if (!set_dir_entry(entry, "domain", i, files)) {
			kfree(files);
			continue;
		}
		entry++;
	}
	return table;
}

} // namespace

constinit struct ctl_table sd_ctl_dir[] = {
	{.procname = "sched_domain", .mode = 0555},
	{},
};
constinit struct ctl_table_header *sd_sysctl_header;

extern "C" {

// ------------------------------------------------------------ printout

int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;
	char str[256];
	cpulist_scnprintf(str, sizeof(str), &sd->span);
	cpumask_clear(groupmask);

	sd_log(SdLog::debug, "%*s domain %d: ", level, "", level);
	if (!(sd->flags & SD_LOAD_BALANCE)) {
		sd_log(SdLog::cont, "does not load-balance\n");
		if (sd->parent)
			sd_log(SdLog::err, "ERROR: !SD_LOAD_BALANCE domain has parent");
		return -1;
	}
	sd_log(SdLog::cont, "span %s level %s\n", str, sd->name);
	if (!cpumask_test_cpu(static_cast<unsigned>(cpu), &sd->span))
		sd_log(SdLog::err, "ERROR: domain->span does not contain CPU%d\n", cpu);
	// Without groups the list below says so.
	if (group && !cpumask_test_cpu(static_cast<unsigned>(cpu), &group->cpumask))
		sd_log(SdLog::err, "ERROR: domain->groups does not contain CPU%d\n", cpu);

	sd_log(SdLog::debug, "%*s groups:", level + 1, "");
	do {
		if (!group) {
			sd_log(SdLog::cont, "\n");
			sd_log(SdLog::err, "ERROR: group is NULL\n");
			break;
		}
		// Balancing divides by the capacity: a group without one is
		// as broken as one whose capacity was never measured.
		if (!group->sgc || !group->sgc->capacity_orig) {
			sd_log(SdLog::cont, "\n");
			sd_log(SdLog::err, "ERROR: domain->cpu_capacity not set\n");
			break;
		}
		if (cpumask_empty(&group->cpumask)) {
			sd_log(SdLog::cont, "\n");
			sd_log(SdLog::err, "ERROR: empty group\n");
			break;
		}
		if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, &group->cpumask)) {
			sd_log(SdLog::cont, "\n");
			sd_log(SdLog::err, "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, &group->cpumask);
		cpulist_scnprintf(str, sizeof(str), &group->cpumask);
		sd_log(SdLog::cont, " %s", str);
		if (group->sgc->capacity != sched_balance::capacity_scale)
			sd_log(SdLog::cont, " (cpu_capacity = %lu)", group->sgc->capacity);
		group = group->next;
	} while (group != sd->groups);
	sd_log(SdLog::cont, "\n");

	if (!cpumask_equal(&sd->span, groupmask))
		sd_log(SdLog::err, "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(&sd->span, &sd->parent->span))
		sd_log(SdLog::err, "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	if (!sched_debug_enabled)
		return;
	lockdep_assert_held(&sched_domains_mutex);
	if (!sd) {
		sd_log(SdLog::debug, "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	sd_log(SdLog::debug, "CPU%d attaching sched-domain:\n", cpu);
	for (int level = 0; sd; level++, sd = sd->parent) {
		if (sched_domain_debug_one(sd, cpu, level, &sched_domains_tmpmask))
			break;
	}
}

// ------------------------------------------------------------ sysctl tree

struct ctl_table *sd_alloc_ctl_entry(int n)
{
	if (n < 0)
		return nullptr;
	return static_cast<struct ctl_table *>(kcalloc(static_cast<size_t>(n), sizeof(struct ctl_table), GFP_KERNEL));
}

// Directory entries (no handler) own their duplicated names; the files'
// names are constants.
void sd_free_ctl_entry(struct ctl_table **tablep)
{
	struct ctl_table *table = *tablep;
	if (!table)
		return;
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child && entry->child != sd_ctl_empty)
			sd_free_ctl_entry(&entry->child);
		if (!entry->proc_handler)
			kfree(entry->procname);
	}
	kfree(table);
	*tablep = nullptr;
}

void register_sched_domain_sysctl(void)
{
	lockdep_assert_held(&sched_domains_mutex);
	// A tree left registered points at domains that may be freed: it
	// goes before another is built.
	if (WARN_ON(sd_sysctl_header) | WARN_ON(sd_ctl_dir[0].child))
		unregister_sched_domain_sysctl();

	struct ctl_table *table = sd_alloc_ctl_entry(static_cast<int>(num_possible_cpus()) + 1);
	if (!table)
		return;
	sd_ctl_dir[0].child = table;
	struct ctl_table *entry = table;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct ctl_table *domains = sd_alloc_ctl_cpu_table(static_cast<int>(cpu));
		if (!set_dir_entry(entry, "cpu", static_cast<int>(cpu), domains ? domains : sd_ctl_empty)) {
			sd_free_ctl_entry(&domains);
			continue;
		}
		entry++;
	}
	sd_sysctl_header = register_sysctl_table(sd_ctl_root);
	if (!sd_sysctl_header)
		sd_free_ctl_entry(&sd_ctl_dir[0].child);
}

void unregister_sched_domain_sysctl(void)
{
	lockdep_assert_held(&sched_domains_mutex);
	unregister_sysctl_table(sd_sysctl_header);
	sd_sysctl_header = nullptr;
	sd_free_ctl_entry(&sd_ctl_dir[0].child);
}

} // extern "C"
