// Scheduling domains: for each active processor a chain of nested sets of
// processors, from the hardware threads of its core ("SMT"), through the
// processors sharing its last-level cache ("MC") and the processors of its
// memory node ("DIE"), as the firmware's sockets, cores and threads give
// them, then one "NUMA" level per distance to the other nodes
// (topology_numa.cpp). A level that spans no more than the level below it
// is left out. Load balancing compares the groups of a domain, one per
// child span; the groups of a NUMA domain may overlap, and each processor
// builds its own.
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
#include <varno/topology.h>

#include "domain_debug.h"
#include "sched.h"
#include "topology.h"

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

const struct cpumask *cpu_smt_mask(int cpu)
{
	return &per_cpu(cpu_sibling_map, cpu);
}

int cpu_smt_flags(void)
{
	return SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES;
}

int cpu_core_flags(void)
{
	return SD_SHARE_PKG_RESOURCES;
}

const struct cpumask *cpu_cpu_mask(int cpu)
{
	return cpumask_of_node(cpu_to_node(cpu));
}

constinit struct sched_domain_topology_level default_topology[] = {
	{cpu_smt_mask, cpu_smt_flags, 0, 0, "SMT"},
	{cpu_coregroup_mask, cpu_core_flags, 0, 0, "MC"},
	{cpu_cpu_mask, nullptr, 0, 0, "DIE"},
	{nullptr, nullptr, 0, 0, nullptr},
};

// The processors of cpu's domain at table level, as the table gives them
// (a NUMA level's mask depends on which NUMA level is being built).
const struct cpumask *level_mask(int level, int cpu)
{
	const struct sched_domain_topology_level &tl = sched_domain_topology[level];
	if (tl.sd_flags == cpu_numa_flags)
		sched_domains_curr_level = tl.numa_level;
	return tl.mask(cpu);
}

// The level's topology flags; any outside the permitted set are dropped.
int level_topology_flags(const struct sched_domain_topology_level &tl)
{
	int flags = tl.sd_flags ? tl.sd_flags() : 0;
	if (flags & ~SD_TOPOLOGY_FLAGS) {
		static constinit bool warned;
		if (!warned) {
			warned = true;
			pr_warn("wrong sd_flags in topology description\n");
		}
		flags &= SD_TOPOLOGY_FLAGS;
	}
	return flags;
}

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
	// Balanced on behalf of all its processors; an overlapping group
	// narrows this.
	cpumask_setall(&sgc->cpumask);
	// Full processors until balancing measures them.
	sgc->capacity = sgc->capacity_orig = sched_balance::capacity_scale * sg->group_weight;
	sgc->next_update = jiffies;
	// Every processor counts busy until its tickless idle entry says not.
	atomic_set(&sgc->nr_busy_cpus, static_cast<int>(sg->group_weight));
	return sgc;
}

// Appends sg (its processors set) to sd's circular list being built from
// first to last, marks its processors covered and gives it its capacity
// record. Without memory the list built so far is left in sd->groups for
// the chain's free.
bool append_group(struct sched_domain *sd, struct sched_group *sg, int cpu, struct cpumask *covered,
		  struct sched_group **first, struct sched_group **last)
{
	sg->group_weight = cpumask_weight(&sg->cpumask);
	cpumask_or(covered, covered, &sg->cpumask);
	if (!*first)
		*first = sg;
	else
		(*last)->next = sg;
	*last = sg;
	sg->next = *first;
	sg->sgc = share_group_capacity(sd, sg, cpu);
	if (!sg->sgc) {
		sd->groups = *first;
		return false;
	}
	return true;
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
			cpumask_and(&sg->cpumask, cpu_active_mask, level_mask(sd->child->level, i));
			cpumask_and(&sg->cpumask, &sg->cpumask, &sd->span);
		} else {
			cpumask_copy(&sg->cpumask, cpumask_of(static_cast<unsigned>(i)));
		}
		if (!append_group(sd, sg, cpu, &covered, &first, &last))
			return false;
	}
	sd->groups = first;
	return first != nullptr;
}

// i's own domain at sd's level in the partition being built, if its
// chain has one.
struct sched_domain *sibling_domain(const struct sched_domain *sd, unsigned int i)
{
	struct sched_domain *sibling = building[i];
	while (sibling && sibling->level < sd->level)
		sibling = sibling->parent;
	return sibling && sibling->level == sd->level ? sibling : nullptr;
}

// The groups of an overlapping (NUMA) domain, cpu's own: one per child
// span of the processors of sd's span, each built by every processor
// for itself. A group's capacity record is shared with the equal groups
// of the others; its balance mask holds the processors whose chain has a
// domain at this level, so that of the processors sharing a group only
// those balance for it that have it as their own.
bool build_overlap_sched_groups(struct sched_domain *sd, int cpu)
{
	struct cpumask covered;
	cpumask_clear(&covered);
	struct sched_group *first = nullptr;
	struct sched_group *last = nullptr;
	struct sched_group *own = nullptr;
	unsigned int i;
	for_each_cpu(i, &sd->span) {
		if (cpumask_test_cpu(i, &covered))
			continue;
		const struct sched_domain *sibling = sibling_domain(sd, i);
		if (!sibling || !cpumask_test_cpu(i, &sibling->span))
			continue;
		auto *sg = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
		if (!sg) {
			sd->groups = first;
			return false;
		}
		if (sibling->child)
			cpumask_copy(&sg->cpumask, &sibling->child->span);
		else
			cpumask_copy(&sg->cpumask, cpumask_of(i));
		if (!append_group(sd, sg, cpu, &covered, &first, &last))
			return false;
		if (atomic_read(&sg->sgc->ref) == 1) {
			cpumask_clear(&sg->sgc->cpumask);
			unsigned int j;
			for_each_cpu(j, &sd->span) {
				const struct sched_domain *sj = sibling_domain(sd, j);
				if (sj && cpumask_test_cpu(j, &sj->span))
					cpumask_set_cpu(j, &sg->sgc->cpumask);
			}
		}
		if ((!own && cpumask_test_cpu(static_cast<unsigned>(cpu), &sg->cpumask)) ||
		    group_balance_cpu(sg) == static_cast<unsigned>(cpu))
			own = sg;
	}
	// The list starts at cpu's own group.
	sd->groups = own ? own : first;
	return first != nullptr;
}

} // namespace

void sd_init(struct sched_domain *sd, const struct sched_domain_topology_level &tl, int level, unsigned int weight)
{
	sd->level = level;
	sd->name = tl.name;
	sd->min_interval = weight;
	sd->max_interval = 2 * weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->cache_nice_tries = 0;
	sd->busy_idx = sd->idle_idx = sd->newidle_idx = sd->wake_idx = sd->forkexec_idx = 0;
	sd->smt_gain = 0;
	const int topology_flags = level_topology_flags(tl);
	sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
		    SD_WAKE_AFFINE | topology_flags;
	if (topology_flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
		sd->smt_gain = 1178; // a core's threads together: about 15% over one thread
	} else if (topology_flags & SD_SHARE_PKG_RESOURCES) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
	} else if (topology_flags & SD_NUMA) {
		sd->cache_nice_tries = 2;
		sd->busy_idx = 3;
		sd->idle_idx = 2;
		sd->flags |= SD_SERIALIZE;
		// Beyond this distance a task is not placed away from its node
		// at fork, exec or wake-up; only balancing moves it.
		if (sched_domains_numa_distance[tl.numa_level] > numa_no_affine_distance) {
			sd->flags &= ~(SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE);
		}
	} else {
		sd->flags |= SD_PREFER_SIBLING;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->idle_idx = 1;
	}
	sd->last_balance = jiffies;
	// The first balance comes one minimum interval after the build, as
	// every later one does after a balance that succeeds.
	sd->balance_interval = weight;
	sd->max_newidle_lb_cost = 0;
	sd->next_decay_max_lb_cost = jiffies;
	sd->nohz_idle = 0;
}

namespace {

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
// that add no processor, and ending with the first that spans cpu_map.
// Its groups come once every processor of the partition has its chain.
struct sched_domain *build_chain(int cpu, const struct cpumask *cpu_map, const struct sched_domain_attr *attr)
{
	struct sched_domain *lowest = nullptr;
	struct sched_domain *child = nullptr;
	for (int level = 0; sched_domain_topology[level].mask; level++) {
		if (child && cpumask_subset(cpu_map, &child->span))
			break;
		const struct sched_domain_topology_level &tl = sched_domain_topology[level];
		// The intervals follow the level's whole span, whatever part of
		// it this partition holds.
		const unsigned int weight = cpumask_weight(level_mask(level, cpu));
		struct cpumask span;
		cpumask_and(&span, cpu_map, level_mask(level, cpu));
		cpumask_set_cpu(static_cast<unsigned>(cpu), &span);
		if (child) {
			// The parent always covers its child.
			cpumask_or(&span, &span, &child->span);
			if (cpumask_equal(&span, &child->span)) {
				// A level left out for spanning no more than its
				// child still asks the level above it to spread
				// over sibling groups first: the child carries that.
				struct sched_domain left_out = {};
				sd_init(&left_out, tl, level, weight);
				child->flags |= left_out.flags & SD_PREFER_SIBLING;
				continue;
			}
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
		sd_init(sd, tl, level, weight);
		if ((tl.flags & SDTL_OVERLAP) || sched_feat(SchedFeature::FORCE_SD_OVERLAP))
			sd->flags |= SD_OVERLAP;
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
	return lowest;
}

bool build_chain_groups(struct sched_domain *lowest, int cpu)
{
	for (struct sched_domain *sd = lowest; sd; sd = sd->parent) {
		const bool built = (sd->flags & SD_OVERLAP) ? build_overlap_sched_groups(sd, cpu) : build_groups(sd, cpu);
		if (!built)
			return false;
	}
	return true;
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
	if (!failed) {
		for_each_cpu(cpu, cpu_map) {
			if (!build_chain_groups(building[cpu], static_cast<int>(cpu))) {
				failed = true;
				break;
			}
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
constinit struct sched_domain_topology_level *sched_domain_topology = default_topology;

void set_sched_topology(struct sched_domain_topology_level *tl)
{
	sched_domain_topology = tl;
}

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
