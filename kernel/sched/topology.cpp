// Scheduling domains: for each active processor a chain of nested sets of
// processors, from the hardware threads of its core ("SMT"), through the
// processors sharing its last-level cache ("MC"), up to every active
// processor ("DIE"), as the firmware's sockets, cores and threads give
// them. A level that spans no more than the level below it is left out.
// Load balancing compares the groups of a domain, one per child span.
//
// Domains are rebuilt whenever the active set or the cpusets' partitions
// change, each processor's chain bounded by its partition, and each
// partition gets a root domain of its own; readers (wake-up placement,
// balancing) run with preemption or interrupts off, so old chains and root
// domains are freed after an RCU-sched grace period.
#include <asm/smp.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>

#include "domain_debug.h"
#include "sched.h"

DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(struct sched_domain *, sd_busy);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);

extern "C" int default_relax_domain_level;

// Serialises rebuilds, and with them the printout and the sysctl tree.
constinit DEFINE_MUTEX(sched_domains_mutex);

namespace {

struct topology_level {
	const struct cpumask *(*mask)(int cpu);
	int flags;
	const char *name;
};

const struct cpumask *cpu_smt_mask(int cpu)
{
	return &per_cpu(cpu_sibling_map, cpu);
}

const struct cpumask *cpu_cpu_mask(int)
{
	return cpu_active_mask;
}

constinit const topology_level default_topology[] = {
	{cpu_smt_mask, SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES, "SMT"},
	{cpu_coregroup_mask, SD_SHARE_PKG_RESOURCES, "MC"},
	{cpu_cpu_mask, 0, "DIE"},
};

void free_sched_domain_chain(struct sched_domain *sd)
{
	while (sd) {
		struct sched_domain *parent = sd->parent;
		struct sched_group *sg = sd->groups;
		if (sg) {
			struct sched_group *first = sg;
			do {
				struct sched_group *next = sg->next;
				if (sg->sgc && atomic_dec_and_test(&sg->sgc->ref))
					kfree(sg->sgc);
				kfree(sg);
				sg = next;
			} while (sg != first);
		}
		kfree(sd);
		sd = parent;
	}
}

// Chains replaced during one repartition, freed together after one grace
// period; and the chains of the partition being built. Both under
// sched_domains_mutex.
constinit struct sched_domain *retired[NR_CPUS];
constinit struct sched_domain *building[NR_CPUS];

// The capacity record of group sg of sd, shared with the same group in
// the chains built before cpu's in this rebuild (the processors of sd's
// span below cpu already have their new chains in building[], attached
// only once the whole partition is built), else a new one.
struct sched_group_capacity *share_group_capacity(const struct sched_domain *sd, const struct sched_group *sg,
						  int cpu)
{
	unsigned int other;
	for_each_cpu(other, &sd->span) {
		if (static_cast<int>(other) >= cpu)
			break;
		struct sched_domain *osd = building[other];
		while (osd && osd->level != sd->level)
			osd = osd->parent;
		if (!osd || !osd->groups)
			continue;
		struct sched_group *osg = osd->groups;
		do {
			if (cpumask_equal(&osg->cpumask, &sg->cpumask)) {
				atomic_inc(&osg->sgc->ref);
				return osg->sgc;
			}
			osg = osg->next;
		} while (osg != osd->groups);
	}
	auto *sgc = static_cast<struct sched_group_capacity *>(kzalloc(sizeof(struct sched_group_capacity),
									GFP_KERNEL));
	if (!sgc)
		return nullptr;
	atomic_set(&sgc->ref, 1);
	// Full processors until balancing measures them.
	sgc->capacity = sgc->capacity_orig = sched_balance::capacity_scale * sg->group_weight;
	sgc->next_update = jiffies;
	// Every processor counts busy until its tickless idle entry says not.
	atomic_set(&sgc->nr_busy_cpus, static_cast<int>(sg->group_weight));
	return sgc;
}

// One group per distinct child span within sd's span (single processors at
// the lowest level); the group holding cpu comes first.
bool build_groups(struct sched_domain *sd, int cpu)
{
	struct cpumask covered;
	cpumask_clear(&covered);
	struct sched_group *first = nullptr;
	struct sched_group *last = nullptr;
	// Start at cpu so that its group is first, then wrap around.
	for (unsigned int n = 0; n < static_cast<unsigned>(nr_cpu_ids); n++) {
		int i = (cpu + static_cast<int>(n)) % nr_cpu_ids;
		if (!cpumask_test_cpu(static_cast<unsigned>(i), &sd->span) ||
		    cpumask_test_cpu(static_cast<unsigned>(i), &covered))
			continue;
		auto *sg = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
		if (!sg)
			return false;
		if (sd->child) {
			cpumask_and(&sg->cpumask, cpu_active_mask, default_topology[sd->child->level].mask(i));
			cpumask_and(&sg->cpumask, &sg->cpumask, &sd->span);
		} else {
			cpumask_copy(&sg->cpumask, cpumask_of(static_cast<unsigned>(i)));
		}
		sg->group_weight = cpumask_weight(&sg->cpumask);
		cpumask_or(&covered, &covered, &sg->cpumask);
		if (!first)
			first = sg;
		else
			last->next = sg;
		last = sg;
		sg->next = first;
		sg->sgc = share_group_capacity(sd, sg, cpu);
		if (!sg->sgc) {
			sd->groups = first;
			return false;
		}
	}
	sd->groups = first;
	return first != nullptr;
}

void init_domain(struct sched_domain *sd, const topology_level &tl, int level)
{
	sd->level = level;
	sd->name = tl.name;
	sd->min_interval = sd->span_weight;
	sd->max_interval = 2 * sd->span_weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->cache_nice_tries = 0;
	sd->busy_idx = sd->idle_idx = sd->newidle_idx = sd->wake_idx = sd->forkexec_idx = 0;
	sd->smt_gain = 0;
	sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
		    SD_WAKE_AFFINE | tl.flags;
	if (tl.flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
		sd->smt_gain = 1178; // a core's threads together: about 15% over one thread
	} else if (tl.flags & SD_SHARE_PKG_RESOURCES) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
	} else {
		sd->flags |= SD_PREFER_SIBLING;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->idle_idx = 1;
	}
	sd->last_balance = jiffies;
	sd->balance_interval = 1;
	sd->max_newidle_lb_cost = 0;
	sd->next_decay_max_lb_cost = jiffies;
	sd->nohz_idle = 0;
}

// The relax level asks wake-up and newly-idle balancing up to that level
// and no higher; a negative request leaves the flags as built.
void apply_relax_level(struct sched_domain *sd, const struct sched_domain_attr *attr)
{
	const int request =
		attr && attr->relax_domain_level >= 0 ? attr->relax_domain_level : default_relax_domain_level;
	if (request < 0)
		return;
	if (request < sd->level)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
	else
		sd->flags |= SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE;
}

// cpu's chain within its partition cpu_map, lowest first, without levels
// that add no processor.
struct sched_domain *build_chain(int cpu, const struct cpumask *cpu_map, const struct sched_domain_attr *attr)
{
	struct sched_domain *lowest = nullptr;
	struct sched_domain *child = nullptr;
	for (int level = 0; level < static_cast<int>(ARRAY_SIZE(default_topology)); level++) {
		const topology_level &tl = default_topology[level];
		struct cpumask span;
		cpumask_and(&span, cpu_map, tl.mask(cpu));
		cpumask_set_cpu(static_cast<unsigned>(cpu), &span);
		if (child) {
			// The parent always covers its child.
			cpumask_or(&span, &span, &child->span);
			if (cpumask_equal(&span, &child->span))
				continue;
		} else if (cpumask_weight(&span) == 1) {
			continue;
		}
		auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
		if (!sd) {
			free_sched_domain_chain(lowest);
			return nullptr;
		}
		cpumask_copy(&sd->span, &span);
		sd->span_weight = cpumask_weight(&span);
		init_domain(sd, tl, level);
		apply_relax_level(sd, attr);
		if (level > sched_domain_level_max)
			sched_domain_level_max = level;
		sd->child = child;
		if (child)
			child->parent = sd;
		else
			lowest = sd;
		child = sd;
	}
	for (struct sched_domain *sd = lowest; sd; sd = sd->parent) {
		if (!build_groups(sd, cpu)) {
			free_sched_domain_chain(lowest);
			return nullptr;
		}
	}
	return lowest;
}

void update_top_cache_domain(int cpu, struct sched_domain *lowest)
{
	struct sched_domain *llc = nullptr;
	struct sched_domain *asym = nullptr;
	struct sched_domain *numa = nullptr;
	for (struct sched_domain *sd = lowest; sd; sd = sd->parent) {
		if ((sd->flags & SD_NUMA) && !numa)
			numa = sd;
		if (sd->flags & SD_SHARE_PKG_RESOURCES)
			llc = sd;
		if (sd->flags & SD_ASYM_PACKING)
			asym = sd;
	}
	per_cpu(sd_llc, cpu) = llc;
	per_cpu(sd_llc_size, cpu) = llc ? static_cast<int>(llc->span_weight) : 1;
	per_cpu(sd_llc_id, cpu) = llc ? static_cast<int>(cpumask_first(&llc->span)) : cpu;
	per_cpu(sd_busy, cpu) = llc ? llc->parent : nullptr;
	per_cpu(sd_asym, cpu) = asym;
	per_cpu(sd_numa, cpu) = numa;
}

// The current partitions; under sched_domains_mutex. fallback_doms (one
// partition of every active processor) is never freed.
constinit struct cpumask fallback_doms;
constinit struct cpumask *doms_cur = &fallback_doms;
constinit int ndoms_cur = 1;
constinit struct sched_domain_attr *dattr_cur;

void retire_chain(unsigned int cpu, struct sched_domain *sd)
{
	if (!sd)
		return;
	if (retired[cpu]) {
		// A processor replaced twice in one pass: the first chain
		// must outlive its readers too.
		synchronize_sched();
		free_sched_domain_chain(retired[cpu]);
	}
	retired[cpu] = sd;
}

// Publishes sd (none: no balancing) as cpu's chain and moves its run queue
// to rd. The old chain is retired, not freed: readers may be on it.
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, unsigned int cpu)
{
	sched_domain_debug(sd, static_cast<int>(cpu));
	struct rq *rq = cpu_rq(cpu);
	rq_attach_root(rq, rd);
	// sched_domains_mutex makes this the only writer of rq->sd.
	retire_chain(cpu, rq->sd);
	rcu_assign_pointer(rq->sd, sd);
	update_top_cache_domain(static_cast<int>(cpu), sd);
}

// One partition: a chain for each of its processors, all in one new root
// domain. Without memory nothing is attached and the processors keep what
// they had (after a detach: no domain, the default root domain).
int build_sched_domains(const struct cpumask *cpu_map, const struct sched_domain_attr *attr)
{
	struct root_domain *rd = alloc_rootdomain();
	if (!rd)
		return -ENOMEM;
	const bool alone = cpumask_weight(cpu_map) == 1;
	unsigned int cpu;
	bool failed = false;
	for_each_cpu(cpu, cpu_map) {
		building[cpu] = build_chain(static_cast<int>(cpu), cpu_map, attr);
		// A processor alone has no levels; any other gets at least
		// the one over the whole partition.
		if (!building[cpu] && !alone) {
			failed = true;
			break;
		}
	}
	if (failed) {
		for_each_cpu(cpu, cpu_map) {
			free_sched_domain_chain(building[cpu]);
			building[cpu] = nullptr;
		}
		free_rootdomain(rd);
		return -ENOMEM;
	}
	for_each_cpu(cpu, cpu_map) {
		cpu_attach_domain(building[cpu], rd, cpu);
		building[cpu] = nullptr;
	}
	return 0;
}

// A missing attribute (or attribute array) stands for the default level.
bool dattrs_equal(const struct sched_domain_attr *cur, int i, const struct sched_domain_attr *nw, int j)
{
	const int a = cur ? cur[i].relax_domain_level : -1;
	const int b = nw ? nw[j].relax_domain_level : -1;
	return a == b;
}

// Whether partition i of (doms, dattr) is among the n partitions of
// (others, others_dattr), attributes included.
bool partition_in(const struct cpumask *doms, const struct sched_domain_attr *dattr, int i,
		  const struct cpumask *others, const struct sched_domain_attr *others_dattr, int n)
{
	for (int j = 0; j < n; j++) {
		if (cpumask_equal(&doms[i], &others[j]) && dattrs_equal(dattr, i, others_dattr, j))
			return true;
	}
	return false;
}

} // namespace

extern "C" {
constinit int sched_domain_level_max;
constinit struct cpumask cpu_isolated_map;
constinit int default_relax_domain_level = -1;

static int __init setup_relax_domain_level(char *str)
{
	if (kstrtoint(str, 0, &default_relax_domain_level))
		pr_warn("Unable to set relax_domain_level\n");
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

// A list that does not parse isolates what was read of it.
static int __init isolated_cpu_setup(char *str)
{
	cpulist_parse(str, &cpu_isolated_map);
	return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
	return static_cast<struct cpumask *>(kcalloc(ndoms, sizeof(struct cpumask), GFP_KERNEL));
}

void free_sched_domains(struct cpumask *doms, unsigned int)
{
	kfree(doms);
}

// Partitions that stay as they were keep their domains and root domain;
// the processors of every other current partition are detached (no
// domain, the default root domain), then every new partition without an
// equal current one is built. The single partition of all active
// processors asked for without an array is always rebuilt: the active set
// behind it may have changed.
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new)
{
	MutexGuard guard(sched_domains_mutex);
	// Its entries point into the chains about to be replaced.
	unregister_sched_domain_sysctl();
	const bool fallback = !doms_new;
	if (fallback) {
		WARN_ON_ONCE(dattr_new);
		kfree(dattr_new);
		dattr_new = nullptr;
	}
	unsigned int cpu;
	for (int i = 0; i < ndoms_cur; i++) {
		if (!fallback && partition_in(doms_cur, dattr_cur, i, doms_new, dattr_new, ndoms_new))
			continue;
		for_each_cpu(cpu, &doms_cur[i])
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
	}
	if (fallback) {
		ndoms_new = 1;
		cpumask_andnot(&fallback_doms, cpu_active_mask, &cpu_isolated_map);
		doms_new = &fallback_doms;
	}
	// A processor belongs to the first partition that names it, only
	// while it is active, and never when isolated: the cpusets' partitions
	// hold their processors whether isolated or not, and would otherwise
	// undo the isolation at their first rebuild.
	struct cpumask placed;
	cpumask_copy(&placed, &cpu_isolated_map);
	for (int j = 0; j < ndoms_new; j++) {
		struct cpumask cpu_map;
		cpumask_and(&cpu_map, &doms_new[j], cpu_active_mask);
		cpumask_andnot(&cpu_map, &cpu_map, &placed);
		cpumask_or(&placed, &placed, &cpu_map);
		if (!fallback && partition_in(doms_new, dattr_new, j, doms_cur, dattr_cur, ndoms_cur))
			continue;
		if (cpumask_empty(&cpu_map))
			continue;
		// Without memory the processors are only not balanced; tasks
		// still run.
		if (build_sched_domains(&cpu_map, dattr_new ? &dattr_new[j] : nullptr))
			pr_warn("sched: no memory for the domains of CPU%u's partition\n", cpumask_first(&cpu_map));
	}
	synchronize_sched();
	for_each_possible_cpu(cpu) {
		free_sched_domain_chain(retired[cpu]);
		retired[cpu] = nullptr;
	}
	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, static_cast<unsigned>(ndoms_cur));
	kfree(dattr_cur);
	doms_cur = doms_new;
	ndoms_cur = ndoms_new;
	dattr_cur = dattr_new;
	dl_recount_root_domain_bandwidth();
	update_max_interval();
	register_sched_domain_sysctl();
}
}

void rebuild_sched_domains_all(void)
{
	partition_sched_domains(1, nullptr, nullptr);
}
