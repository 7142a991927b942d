// The domains as administrators see them: the "sched_debug" printout of
// real and of crafted faulty chains, read through the printout's capture,
// and the sysctl tree, which must name every possible processor and point
// at exactly the domains of its current chain, after boot and after a
// processor went down and came back.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "domain_debug.h"
#include "sched.h"
#include "sync_ktest.h"

namespace {

// ------------------------------------------------------------ printout

// Prints cpu's chain from sd into buf with the printout switched on,
// under the mutex the printout needs; restores what it found.
void capture_chain(struct sched_domain *sd, int cpu, char *buf, size_t size)
{
	MutexGuard guard(sched_domains_mutex);
	struct sd_debug_capture cap = {buf, size, 0};
	buf[0] = '\0';
	const int was = sched_debug_enabled;
	sched_debug_enabled = 1;
	sd_debug_capture = &cap;
	sched_domain_debug(sd, cpu);
	sd_debug_capture = nullptr;
	sched_debug_enabled = was;
}

struct group_spec {
	const char *cpus;
	unsigned long capacity;
	unsigned long capacity_orig;
};

struct domain_spec {
	const char *span;
	int flags;
	const char *name;
	int ngroups; // 0: no group list at all
	group_spec groups[3];
};

struct debug_case {
	const char *what;
	int cpu;
	int ndomains; // 0: no chain
	domain_spec domains[2];
	const char *expect;
};

constexpr int LB = SD_LOAD_BALANCE;
constexpr group_spec one(const char *cpus)
{
	return {cpus, sched_balance::capacity_scale, sched_balance::capacity_scale};
}

const debug_case debug_cases[] = {
	{"a sound chain of two levels, capacities other than one processor's shown", 1, 2,
	 {{"0-1", LB, "SMT", 2, {one("1"), one("0")}},
	  {"0-3,8", LB, "DIE", 2, {{"0-1", 2048, 2048}, {"2-3,8", 3072, 3072}}}},
	 "<7>CPU1 attaching sched-domain:\n"
	 "<7> domain 0: span 0-1 level SMT\n"
	 "<7>  groups: 1 0\n"
	 "<7>  domain 1: span 0-3,8 level DIE\n"
	 "<7>   groups: 0-1 (cpu_capacity = 2048) 2-3,8 (cpu_capacity = 3072)\n"},
	{"no chain", 2, 0, {}, "<7>CPU2 attaching NULL sched-domain.\n"},
	{"a level that does not balance under a parent ends the walk with an error", 0, 2,
	 {{"0-1", 0, "MC", 2, {one("0"), one("1")}}, {"0-3", LB, "DIE", 2, {one("0-1"), one("2-3")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: does not load-balance\n"
	 "<3>ERROR: !SD_LOAD_BALANCE domain has parent"},
	{"the top level may be without balancing", 0, 2,
	 {{"0-1", LB, "MC", 2, {one("0"), one("1")}}, {"0-3", 0, "DIE", 2, {one("0-1"), one("2-3")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-1 level MC\n"
	 "<7>  groups: 0 1\n"
	 "<7>  domain 1: does not load-balance\n"},
	{"groups that overlap without SD_OVERLAP stop the list", 0, 1,
	 {{"0-2", LB, "MC", 2, {one("0-1"), one("1-2")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-2 level MC\n"
	 "<7>  groups: 0-1\n"
	 "<3>ERROR: repeated CPUs\n"
	 "\n"
	 "<3>ERROR: groups don't span domain->span\n"},
	{"groups of an overlapping domain may share processors", 0, 1,
	 {{"0-2", LB | SD_OVERLAP, "NUMA", 2, {one("0-1"), one("1-2")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-2 level NUMA\n"
	 "<7>  groups: 0-1 1-2\n"},
	{"groups that do not cover the span", 0, 1,
	 {{"0-3", LB, "MC", 2, {one("0"), one("1")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-3 level MC\n"
	 "<7>  groups: 0 1\n"
	 "<3>ERROR: groups don't span domain->span\n"},
	{"a group whose capacity was never set", 0, 1,
	 {{"0-1", LB, "MC", 2, {{"0", sched_balance::capacity_scale, 0}, one("1")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-1 level MC\n"
	 "<7>  groups:\n"
	 "<3>ERROR: domain->cpu_capacity not set\n"
	 "\n"
	 "<3>ERROR: groups don't span domain->span\n"},
	{"an empty group", 0, 1,
	 {{"0-1", LB, "MC", 2, {one("0"), one("")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-1 level MC\n"
	 "<7>  groups: 0\n"
	 "<3>ERROR: empty group\n"
	 "\n"
	 "<3>ERROR: groups don't span domain->span\n"},
	{"a domain without groups", 0, 1,
	 {{"0-1", LB, "MC", 0, {}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-1 level MC\n"
	 "<7>  groups:\n"
	 "<3>ERROR: group is NULL\n"
	 "\n"
	 "<3>ERROR: groups don't span domain->span\n"},
	{"a chain of another processor", 2, 1,
	 {{"0-1", LB, "MC", 2, {one("0"), one("1")}}},
	 "<7>CPU2 attaching sched-domain:\n"
	 "<7> domain 0: span 0-1 level MC\n"
	 "<3>ERROR: domain->span does not contain CPU2\n"
	 "<3>ERROR: domain->groups does not contain CPU2\n"
	 "<7>  groups: 0 1\n"},
	{"a parent that does not cover its child", 0, 2,
	 {{"0-1", LB, "MC", 2, {one("0"), one("1")}}, {"0,2-3", LB, "DIE", 2, {one("0"), one("2-3")}}},
	 "<7>CPU0 attaching sched-domain:\n"
	 "<7> domain 0: span 0-1 level MC\n"
	 "<7>  groups: 0 1\n"
	 "<3>ERROR: parent span is not a superset of domain->span\n"
	 "<7>  domain 1: span 0,2-3 level DIE\n"
	 "<7>   groups: 0 2-3\n"},
};

// The crafted chain of one case.
struct rig {
	struct sched_domain sd[2];
	struct sched_group sg[2][3];
	struct sched_group_capacity sgc[2][3];
};

void build_rig(struct rig *r, const debug_case &c)
{
	for (int d = 0; d < c.ndomains; d++) {
		const domain_spec &ds = c.domains[d];
		struct sched_domain *sd = &r->sd[d];
		cpulist_parse(ds.span, &sd->span);
		sd->span_weight = cpumask_weight(&sd->span);
		sd->flags = ds.flags;
		sd->name = ds.name;
		sd->level = d;
		if (d > 0) {
			sd->child = &r->sd[d - 1];
			r->sd[d - 1].parent = sd;
		}
		for (int g = 0; g < ds.ngroups; g++) {
			struct sched_group *sg = &r->sg[d][g];
			// An empty list stays empty (the parser reads "" as 0).
			if (*ds.groups[g].cpus)
				cpulist_parse(ds.groups[g].cpus, &sg->cpumask);
			sg->group_weight = cpumask_weight(&sg->cpumask);
			sg->sgc = &r->sgc[d][g];
			cpumask_setall(&sg->sgc->cpumask);
			sg->sgc->capacity = ds.groups[g].capacity;
			sg->sgc->capacity_orig = ds.groups[g].capacity_orig;
			sg->next = &r->sg[d][(g + 1) % ds.ngroups];
		}
		sd->groups = ds.ngroups ? &r->sg[d][0] : nullptr;
	}
}

constexpr size_t capture_size = 2048;

} // namespace

KTEST(sched_domain_debug, crafted_chains_print_their_faults)
{
	auto *r = static_cast<struct rig *>(kmalloc(sizeof(struct rig), GFP_KERNEL));
	auto *buf = static_cast<char *>(kmalloc(capture_size, GFP_KERNEL));
	if (!r || !buf) {
		kfree(r);
		kfree(buf);
		KT_ASSERT(!"no memory for the test");
	}
	for (const debug_case &c : debug_cases) {
		memset(r, 0, sizeof(*r));
		build_rig(r, c);
		capture_chain(c.ndomains ? &r->sd[0] : nullptr, c.cpu, buf, capture_size);
		if (strcmp(buf, c.expect) != 0)
			pr_err("ktest: case: %s\n", c.what);
		KT_EXPECT_STREQ(buf, c.expect);
	}
	kfree(r);
	kfree(buf);
}

// Without the boot option nothing is printed.
KTEST(sched_domain_debug, the_printout_is_off_without_the_option)
{
	char buf[64];
	MutexGuard guard(sched_domains_mutex);
	struct sd_debug_capture cap = {buf, sizeof(buf), 0};
	buf[0] = '\0';
	const int was = sched_debug_enabled;
	sched_debug_enabled = 0;
	sd_debug_capture = &cap;
	sched_domain_debug(nullptr, 0);
	sd_debug_capture = nullptr;
	sched_debug_enabled = was;
	KT_EXPECT_EQ(cap.len, 0UL);
	KT_EXPECT_STREQ(buf, "");
}

// Every processor's real chain prints each level with its span and name,
// and without a single error.
KTEST(sched_domain_debug, the_real_chains_print_without_errors)
{
	auto *buf = static_cast<char *>(kmalloc(capture_size, GFP_KERNEL));
	KT_ASSERT(buf);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		char line[320];
		char span[256];
		bool ok = true;
		{
			MutexGuard guard(sched_domains_mutex);
			struct sched_domain *sd = rcu_dereference_protected(cpu_rq(cpu)->sd, true);
			struct sd_debug_capture cap = {buf, capture_size, 0};
			buf[0] = '\0';
			const int was = sched_debug_enabled;
			sched_debug_enabled = 1;
			sd_debug_capture = &cap;
			sched_domain_debug(sd, static_cast<int>(cpu));
			sd_debug_capture = nullptr;
			sched_debug_enabled = was;
			if (!sd) {
				snprintf(line, sizeof(line), "<7>CPU%u attaching NULL sched-domain.\n", cpu);
				ok = !strcmp(buf, line);
			} else {
				snprintf(line, sizeof(line), "<7>CPU%u attaching sched-domain:\n", cpu);
				ok = !strncmp(buf, line, strlen(line));
				for (int level = 0; sd; level++, sd = sd->parent) {
					cpulist_scnprintf(span, sizeof(span), &sd->span);
					snprintf(line, sizeof(line), "<7>%*s domain %d: span %s level %s\n", level, "",
						 level, span, sd->name);
					ok = ok && strstr(buf, line);
				}
			}
		}
		if (!ok)
			pr_err("ktest: CPU%u printed:\n%s", cpu, buf);
		KT_EXPECT(ok);
		KT_EXPECT(!strstr(buf, "<3>"));
	}
	kfree(buf);
}

// ------------------------------------------------------------ sysctl tree

namespace {

struct file_spec {
	const char *name;
	umode_t mode;
	proc_handler_fn *handler;
	bool load_idx;
};

const file_spec domain_files[sd_ctl_domain_files] = {
	{"min_interval", 0644, proc_doulongvec_minmax, false},
	{"max_interval", 0644, proc_doulongvec_minmax, false},
	{"busy_idx", 0644, proc_dointvec_minmax, true},
	{"idle_idx", 0644, proc_dointvec_minmax, true},
	{"newidle_idx", 0644, proc_dointvec_minmax, true},
	{"wake_idx", 0644, proc_dointvec_minmax, true},
	{"forkexec_idx", 0644, proc_dointvec_minmax, true},
	{"busy_factor", 0644, proc_dointvec_minmax, false},
	{"imbalance_pct", 0644, proc_dointvec_minmax, false},
	{"cache_nice_tries", 0644, proc_dointvec_minmax, false},
	{"flags", 0644, proc_dointvec_minmax, false},
	{"max_newidle_lb_cost", 0644, proc_doulongvec_minmax, false},
	{"name", 0444, proc_dostring, false},
};

const void *field_of(struct sched_domain *sd, int i)
{
	const void *fields[sd_ctl_domain_files] = {
		&sd->min_interval, &sd->max_interval, &sd->busy_idx,	  &sd->idle_idx,
		&sd->newidle_idx,  &sd->wake_idx,     &sd->forkexec_idx, &sd->busy_factor,
		&sd->imbalance_pct, &sd->cache_nice_tries, &sd->flags,	  &sd->max_newidle_lb_cost,
		sd->name,
	};
	return fields[i];
}

// The files of one domain: each name, mode and handler, pointing at sd.
void expect_domain_files(struct ktest *__kt, const struct ctl_table *files, struct sched_domain *sd)
{
	KT_ASSERT(files);
	for (int i = 0; i < sd_ctl_domain_files; i++) {
		const struct ctl_table &f = files[i];
		const file_spec &want = domain_files[i];
		KT_ASSERT(f.procname);
		KT_EXPECT_STREQ(f.procname, want.name);
		KT_EXPECT_EQ(f.mode, want.mode);
		KT_EXPECT(f.proc_handler == want.handler);
		KT_EXPECT(f.data == field_of(sd, i));
		KT_EXPECT(!f.child);
		if (want.load_idx) {
			KT_ASSERT(f.extra1 && f.extra2);
			KT_EXPECT_EQ(*static_cast<const int *>(f.extra1), 0);
			KT_EXPECT_EQ(*static_cast<const int *>(f.extra2), 4);
		} else {
			KT_EXPECT(!f.extra1 && !f.extra2);
		}
	}
	KT_EXPECT(!files[sd_ctl_domain_files].procname);
}

// The registered tree names every possible processor in order, and under
// each exactly the domains of its chain, lowest first. Returns how many
// domains the tree shows for processor watch.
int expect_tree_follows_chains(struct ktest *__kt, unsigned int watch)
{
	int watched = -1;
	MutexGuard guard(sched_domains_mutex);
	KT_EXPECT(sd_sysctl_header);
	const struct ctl_table *cpus = sd_ctl_dir[0].child;
	if (!cpus) {
		KT_EXPECT(!"no processor table");
		return watched;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		char name[32];
		snprintf(name, sizeof(name), "cpu%u", cpu);
		if (!cpus->procname) {
			KT_EXPECT(!"a processor is missing");
			return watched;
		}
		KT_EXPECT_STREQ(cpus->procname, name);
		KT_EXPECT_EQ(cpus->mode, 0555);
		KT_EXPECT(!cpus->proc_handler);
		const struct ctl_table *domains = cpus->child;
		if (!domains) {
			KT_EXPECT(!"a processor without a domain table");
			return watched;
		}
		int i = 0;
		for (struct sched_domain *sd = rcu_dereference_protected(cpu_rq(cpu)->sd, true); sd;
		     sd = sd->parent, i++) {
			const struct ctl_table &d = domains[i];
			if (!d.procname) {
				KT_EXPECT(!"a domain is missing");
				return watched;
			}
			snprintf(name, sizeof(name), "domain%d", i);
			KT_EXPECT_STREQ(d.procname, name);
			KT_EXPECT_EQ(d.mode, 0555);
			expect_domain_files(__kt, d.child, sd);
		}
		KT_EXPECT(!domains[i].procname);
		if (cpu == watch)
			watched = i;
		cpus++;
	}
	KT_EXPECT(!cpus->procname);
	return watched;
}

} // namespace

KTEST(sched_domain_debug, sd_alloc_ctl_entry_gives_zeroed_tables)
{
	KT_EXPECT(!sd_alloc_ctl_entry(-1));
	struct ctl_table *t = sd_alloc_ctl_entry(4);
	KT_ASSERT(t);
	const auto *bytes = reinterpret_cast<const unsigned char *>(t);
	bool zero = true;
	for (size_t i = 0; i < 4 * sizeof(struct ctl_table); i++)
		zero = zero && !bytes[i];
	KT_EXPECT(zero);
	sd_free_ctl_entry(&t);
	KT_EXPECT(!t);
}

// The tree after boot, and after a processor left and came back: its
// directory is emptied with its chain and filled again.
KTEST(sched_domain_debug, the_sysctl_tree_follows_repartitions)
{
	cpuset_wait_for_hotplug();
	expect_tree_follows_chains(__kt, 0);
	const int victim = sync_ktest::pick_victim(cpu_online_mask);
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	const auto v = static_cast<unsigned int>(victim);
	const int before = expect_tree_follows_chains(__kt, v);
	KT_ASSERT_EQ(cpu_down(v), 0);
	cpuset_wait_for_hotplug();
	KT_EXPECT_EQ(expect_tree_follows_chains(__kt, v), 0);
	KT_ASSERT_EQ(cpu_up(v), 0);
	cpuset_wait_for_hotplug();
	KT_EXPECT_EQ(expect_tree_follows_chains(__kt, v), before);
	KT_EXPECT(before > 0);
}
