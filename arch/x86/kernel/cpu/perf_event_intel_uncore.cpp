// The Intel uncore PMU framework: every box position of the model's box
// types becomes a PMU of the event core. One box record per PMU and
// package; one collecting processor per package carries the package's
// events; events get counters under constraints, share their boxes' filter
// registers, and are read by a polling timer before a counter can wrap.
//
// Lock order: the event core's context lock, then a shared register's
// lock. uncore_box_lock guards every box_list. Box records of the MSR
// types are made and shared in the hot-plug steps, under the hot-plug lock.
#include <asm/processor.h>
#include <asm/numa.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "perf_event_intel_uncore.h"
#include "perf_event_intel_uncore_pci_rules.h"

extern "C" {
constinit struct intel_uncore_type *empty_uncore[] = {nullptr};
constinit struct intel_uncore_type **msr_uncores = empty_uncore;
// Counter 8 only, every config; and no counter at all.
constinit struct event_constraint constraint_fixed = make_constraint(~0ULL, 1ULL << UNCORE_PMC_IDX_FIXED, ~0ULL);
constinit struct event_constraint constraint_empty = make_constraint(0, 0, 0);
constinit format_attr uncore_format_event = UNCORE_FORMAT("event", "config:0-7");
constinit format_attr uncore_format_umask = UNCORE_FORMAT("umask", "config:8-15");
constinit format_attr uncore_format_edge = UNCORE_FORMAT("edge", "config:18");
constinit format_attr uncore_format_inv = UNCORE_FORMAT("inv", "config:23");
constinit format_attr uncore_format_thresh8 = UNCORE_FORMAT("thresh", "config:24-31");
constinit format_attr uncore_format_event_ext = UNCORE_FORMAT("event", "config:0-7,21");
constinit struct intel_uncore_type **pci_uncores = empty_uncore;
constinit struct pci_driver *uncore_pci_driver = nullptr;
// Every bus's package unknown until the model's map is read.
constinit int pcibus_to_physid[UNCORE_PCI_BUS_MAX] = {};
constinit struct pci_dev *extra_pci_dev[UNCORE_SOCKET_MAX][UNCORE_EXTRA_PCI_DEV_MAX] = {};
}

namespace {

constinit DEFINE_RAW_SPINLOCK(uncore_box_lock); // guards every pmu's box_list
// The collecting processors, one per package.
constinit struct cpumask uncore_cpu_mask = {};
// Box records a processor made at up-prepare and found already shared:
// freed once it is online. Changed only in hot-plug steps.
constinit struct intel_uncore_box *boxes_to_free[NR_CPUS] = {};

int uncore_phys_id(int cpu) { return cpu_data(cpu).phys_proc_id; }

struct intel_uncore_pmu *uncore_event_to_pmu(struct perf_event *event)
{
	return container_of(event->pmu, struct intel_uncore_pmu, pmu);
}

bool is_uncore_event(struct perf_event *event);

// ---- Counting ----------------------------------------------------------------------------

u64 uncore_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
	return box->pmu->type->ops->read_counter(box, event);
}

} // namespace

extern "C" {

struct intel_uncore_box *uncore_event_to_box(struct perf_event *event)
{
	return uncore_pmu_to_box(uncore_event_to_pmu(event), smp_processor_id());
}

// Adds what the counter moved since the last reading; the exchange loop
// lets the polling timer update the same event concurrently.
void uncore_perf_event_update(struct intel_uncore_box *box, struct perf_event *event)
{
	const int shift = 64 - (event->hw.idx >= UNCORE_PMC_IDX_FIXED ? box->pmu->type->fixed_ctr_bits
									: box->pmu->type->perf_ctr_bits);
	u64 prev, now;
	do {
		prev = static_cast<u64>(atomic64_read(&event->hw.prev_count));
		now = uncore_read_counter(box, event);
	} while (static_cast<u64>(atomic64_xchg(&event->hw.prev_count, static_cast<long>(now))) != prev);
	const u64 delta = ((now << shift) - (prev << shift)) >> shift;
	atomic64_add(static_cast<long>(delta), &event->count);
}

} // extern "C"

namespace {

enum hrtimer_restart uncore_pmu_hrtimer(struct hrtimer *hrtimer)
{
	struct intel_uncore_box *box = container_of(hrtimer, struct intel_uncore_box, hrtimer);
	if (!box->n_active || box->cpu != smp_processor_id())
		return HRTIMER_NORESTART;
	{
		IrqSaveGuard irqs_off;
		struct perf_event *event;
		list_for_each_entry(event, &box->active_list, active_entry)
			uncore_perf_event_update(box, event);
		for (int bit = 0; bit < UNCORE_PMC_IDX_MAX; bit++)
			if (box->active_mask & (1UL << bit))
				uncore_perf_event_update(box, box->events[bit]);
	}
	hrtimer_forward_now(hrtimer, ns_to_ktime(box->hrtimer_duration));
	return HRTIMER_RESTART;
}

} // namespace

extern "C" {

void uncore_pmu_start_hrtimer(struct intel_uncore_box *box)
{
	hrtimer_start(&box->hrtimer, ns_to_ktime(box->hrtimer_duration), HRTIMER_MODE_REL_PINNED);
}

void uncore_pmu_cancel_hrtimer(struct intel_uncore_box *box) { hrtimer_cancel(&box->hrtimer); }

} // extern "C"

namespace {

struct intel_uncore_box *uncore_alloc_box(struct intel_uncore_type *type, int node)
{
	const size_t size = sizeof(struct intel_uncore_box) + type->num_shared_regs * sizeof(struct intel_uncore_extra_reg);
	auto *box = static_cast<struct intel_uncore_box *>(kzalloc_node(size, GFP_KERNEL, node));
	if (!box)
		return nullptr;
	for (unsigned int i = 0; i < type->num_shared_regs; i++)
		raw_spin_lock_init(&box->shared_regs[i].lock);
	hrtimer_init(&box->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	box->hrtimer.function = uncore_pmu_hrtimer;
	atomic_set(&box->refcnt, 1);
	box->cpu = -1;
	box->phys_id = -1;
	box->hrtimer_duration = UNCORE_PMU_HRTIMER_INTERVAL;
	INIT_LIST_HEAD(&box->active_list);
	return box;
}

void uncore_box_init(struct intel_uncore_box *box)
{
	if (!test_and_set_bit(static_cast<long>(UNCORE_BOX_FLAG_INITIATED), &box->flags) && box->pmu->type->ops->init_box)
		box->pmu->type->ops->init_box(box);
}

// ---- Collecting and assigning ------------------------------------------------------------

int uncore_collect_events(struct intel_uncore_box *box, struct perf_event *leader, bool dogrp)
{
	const int max_count = box->pmu->type->num_counters + (box->pmu->type->fixed_ctl ? 1 : 0);
	if (box->n_events >= max_count)
		return -EINVAL;
	int n = box->n_events;
	if (is_uncore_event(leader)) {
		box->event_list[n] = leader;
		n++;
	}
	if (!dogrp)
		return n;
	struct perf_event *event;
	list_for_each_entry(event, &leader->sibling_list, group_entry) {
		if (!is_uncore_event(event) || event->state <= PERF_EVENT_STATE_OFF)
			continue;
		if (n >= max_count)
			return -EINVAL;
		box->event_list[n] = event;
		n++;
	}
	return n;
}

struct event_constraint *uncore_get_event_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct intel_uncore_type *type = box->pmu->type;
	if (type->ops->get_constraint) {
		struct event_constraint *c = type->ops->get_constraint(box, event);
		if (c)
			return c;
	}
	if (event->attr.config == UNCORE_FIXED_EVENT)
		return &constraint_fixed;
	if (type->constraints) {
		for (struct event_constraint *c = type->constraints; c->weight >= 0; c++)
			if ((event->hw.config & c->cmask) == c->code)
				return c;
	}
	return &type->unconstrainted;
}

void uncore_put_event_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	if (box->pmu->type->ops->put_constraint)
		box->pmu->type->ops->put_constraint(box, event);
}

int uncore_assign_events(struct intel_uncore_box *box, int *assign, int n)
{
	int wmin = UNCORE_PMC_IDX_MAX, wmax = 0;
	for (int i = 0; i < n; i++) {
		struct event_constraint *c = uncore_get_event_constraint(box, box->event_list[i]);
		box->event_list[i]->hw.constraint = c;
		wmin = c->weight < wmin ? c->weight : wmin;
		wmax = c->weight > wmax ? c->weight : wmax;
	}
	// Fast path: every event keeps the counter it had.
	u64 used_mask = 0;
	int i = 0;
	for (; i < n; i++) {
		struct hw_perf_event *hwc = &box->event_list[i]->hw;
		if (hwc->idx == -1 || !(hwc->constraint->idxmsk64 & (1ULL << hwc->idx)) ||
		    (used_mask & (1ULL << hwc->idx)))
			break;
		used_mask |= 1ULL << hwc->idx;
		if (assign)
			assign[i] = hwc->idx;
	}
	int unsched = 0;
	if (i != n)
		unsched = perf_assign_events(box->event_list, n, wmin, wmax, assign);
	if (!assign || unsched)
		for (int k = 0; k < n; k++)
			uncore_put_event_constraint(box, box->event_list[k]);
	return unsched ? -EINVAL : 0;
}

// ---- The PMU operations ------------------------------------------------------------------

void uncore_assign_hw_event(struct intel_uncore_box *box, struct perf_event *event, int idx)
{
	struct hw_perf_event *hwc = &event->hw;
	hwc->idx = idx;
	hwc->last_tag = ++box->tags[idx];
	if (box->pci_dev) {
		hwc->config_base = idx == UNCORE_PMC_IDX_FIXED ? uncore_pci_fixed_ctl(box) : uncore_pci_event_ctl(box, idx);
		hwc->event_base = idx == UNCORE_PMC_IDX_FIXED ? uncore_pci_fixed_ctr(box) : uncore_pci_perf_ctr(box, idx);
		return;
	}
	if (idx == UNCORE_PMC_IDX_FIXED) {
		hwc->event_base = uncore_msr_fixed_ctr(box);
		hwc->config_base = uncore_msr_fixed_ctl(box);
		return;
	}
	hwc->config_base = uncore_msr_event_ctl(box, idx);
	hwc->event_base = uncore_msr_perf_ctr(box, idx);
}

void uncore_pmu_event_start(struct perf_event *event, int)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	const int idx = event->hw.idx;
	if (WARN_ON_ONCE(!(event->hw.state & PERF_HW_STOPPED)))
		return;
	if (WARN_ON_ONCE(idx == -1 || idx >= UNCORE_PMC_IDX_MAX))
		return;
	event->hw.state = 0;
	box->events[idx] = event;
	box->n_active++;
	box->active_mask |= 1UL << idx;
	atomic64_set(&event->hw.prev_count, static_cast<long>(uncore_read_counter(box, event)));
	box->pmu->type->ops->enable_event(box, event);
	if (box->n_active == 1) {
		if (box->pmu->type->ops->enable_box)
			box->pmu->type->ops->enable_box(box);
		uncore_pmu_start_hrtimer(box);
	}
}

void uncore_pmu_event_stop(struct perf_event *event, int flags)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->idx >= 0 && (box->active_mask & (1UL << hwc->idx))) {
		box->active_mask &= ~(1UL << hwc->idx);
		box->pmu->type->ops->disable_event(box, event);
		box->n_active--;
		box->events[hwc->idx] = nullptr;
		WARN_ON_ONCE(hwc->state & PERF_HW_STOPPED);
		hwc->state |= PERF_HW_STOPPED;
		if (box->n_active == 0) {
			if (box->pmu->type->ops->disable_box)
				box->pmu->type->ops->disable_box(box);
			uncore_pmu_cancel_hrtimer(box);
		}
	}
	if ((flags & PERF_PMU_FLAG_UPDATE) && !(hwc->state & PERF_HW_UPTODATE)) {
		uncore_perf_event_update(box, event);
		hwc->state |= PERF_HW_UPTODATE;
	}
}

int uncore_pmu_event_add(struct perf_event *event, int flags)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	if (!box)
		return -ENODEV;
	int ret = uncore_collect_events(box, event, false);
	if (ret < 0)
		return ret;
	const int n = ret;
	struct hw_perf_event *hwc = &event->hw;
	hwc->state = PERF_HW_UPTODATE | PERF_HW_STOPPED;
	if (!(flags & PERF_PMU_FLAG_START))
		hwc->state |= PERF_HW_HELD;
	int assign[UNCORE_PMC_IDX_MAX];
	ret = uncore_assign_events(box, assign, n);
	if (ret)
		return ret;
	// Stop the events that move to another counter.
	for (int i = 0; i < box->n_events; i++) {
		struct perf_event *e = box->event_list[i];
		hwc = &e->hw;
		if (hwc->idx == assign[i] && hwc->last_tag == box->tags[assign[i]])
			continue;
		if (hwc->state & PERF_HW_STOPPED)
			hwc->state |= PERF_HW_HELD;
		uncore_pmu_event_stop(e, PERF_PMU_FLAG_UPDATE);
	}
	// Then place and start the new and moved ones.
	for (int i = 0; i < n; i++) {
		struct perf_event *e = box->event_list[i];
		hwc = &e->hw;
		if (hwc->idx != assign[i] || hwc->last_tag != box->tags[assign[i]])
			uncore_assign_hw_event(box, e, assign[i]);
		else if (i < box->n_events)
			continue;
		if (hwc->state & PERF_HW_HELD)
			continue;
		uncore_pmu_event_start(e, 0);
	}
	box->n_events = n;
	return 0;
}

void uncore_pmu_event_del(struct perf_event *event, int)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	uncore_pmu_event_stop(event, PERF_PMU_FLAG_UPDATE);
	for (int i = 0; i < box->n_events; i++) {
		if (box->event_list[i] != event)
			continue;
		uncore_put_event_constraint(box, event);
		for (++i; i < box->n_events; i++)
			box->event_list[i - 1] = box->event_list[i];
		--box->n_events;
		break;
	}
	event->hw.idx = -1;
	event->hw.last_tag = ~0ULL;
}

} // namespace

extern "C" void uncore_pmu_event_read(struct perf_event *event)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	uncore_perf_event_update(box, event);
}

namespace {

// A group member is tried in a box of its own that touches no shared
// state.
int uncore_validate_group(struct intel_uncore_pmu *pmu, struct perf_event *event)
{
	struct intel_uncore_box *fake_box = uncore_alloc_box(pmu->type, NUMA_NO_NODE);
	if (!fake_box)
		return -ENOMEM;
	fake_box->pmu = pmu;
	int ret;
	int n = uncore_collect_events(fake_box, event->group_leader, true);
	if (n < 0) {
		ret = -EINVAL;
	} else {
		fake_box->n_events = n;
		n = uncore_collect_events(fake_box, event, false);
		ret = n < 0 ? -EINVAL : uncore_assign_events(fake_box, nullptr, n);
	}
	kfree(fake_box);
	return ret;
}

int uncore_pmu_event_init(struct perf_event *event)
{
	if (event->attr.type != static_cast<u32>(event->pmu->type))
		return -ENOENT;
	struct intel_uncore_pmu *pmu = uncore_event_to_pmu(event);
	if (pmu->func_id < 0)
		return -ENOENT;
	if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_hv || event->attr.exclude_idle)
		return -EINVAL;
	if (event->attr.sample_period || event->cpu < 0)
		return -EINVAL;
	struct intel_uncore_box *box = uncore_pmu_to_box(pmu, event->cpu);
	if (!box || box->cpu < 0)
		return -EINVAL;
	uncore_event_start_on_box(event, box);

	if (event->attr.config == UNCORE_FIXED_EVENT) {
		if (!pmu->type->fixed_ctl)
			return -EINVAL;
		if (pmu->type->single_fixed && pmu->pmu_idx > 0)
			return -EINVAL;
		event->hw.config = 0;
	} else {
		event->hw.config = event->attr.config & pmu->type->event_mask;
		if (pmu->type->ops->hw_config) {
			const int ret = pmu->type->ops->hw_config(box, event);
			if (ret)
				return ret;
		}
	}
	if (event->group_leader != event)
		return uncore_validate_group(pmu, event);
	return 0;
}

bool is_uncore_event(struct perf_event *event) { return event->pmu->event_init == uncore_pmu_event_init; }

// ---- Sysfs -------------------------------------------------------------------------------

ssize_t uncore_cpumask_show(struct device *, struct device_attribute *, char *buf)
{
	return show_cpus_list(&uncore_cpu_mask, buf);
}

constinit struct device_attribute dev_attr_cpumask = {{"cpumask", 0444}, uncore_cpumask_show, nullptr};
constinit struct attribute *uncore_pmu_attrs[] = {&dev_attr_cpumask.attr, nullptr};

int uncore_pmu_register(struct intel_uncore_pmu *pmu)
{
	if (!pmu->type->pmu) {
		pmu->pmu = {};
		pmu->pmu.attr_groups = pmu->type->attr_groups;
		pmu->pmu.task_ctx_nr = perf_invalid_context;
		pmu->pmu.event_init = uncore_pmu_event_init;
		pmu->pmu.add = uncore_pmu_event_add;
		pmu->pmu.del = uncore_pmu_event_del;
		pmu->pmu.start = uncore_pmu_event_start;
		pmu->pmu.stop = uncore_pmu_event_stop;
		pmu->pmu.read = uncore_pmu_event_read;
	} else {
		pmu->pmu = *pmu->type->pmu;
		pmu->pmu.attr_groups = pmu->type->attr_groups;
	}
	if (pmu->type->num_boxes == 1) {
		if (pmu->type->name[0])
			snprintf(pmu->name, sizeof(pmu->name), "uncore_%s", pmu->type->name);
		else
			snprintf(pmu->name, sizeof(pmu->name), "uncore");
	} else {
		snprintf(pmu->name, sizeof(pmu->name), "uncore_%s_%d", pmu->type->name, pmu->pmu_idx);
	}
	return perf_pmu_register(&pmu->pmu, pmu->name, -1);
}

// ---- Types -------------------------------------------------------------------------------

void uncore_type_exit(struct intel_uncore_type *type)
{
	if (type->pmus) {
		for (int i = 0; i < type->num_boxes; i++)
			free_percpu(type->pmus[i].box);
		kfree(type->pmus);
		type->pmus = nullptr;
	}
	if (type->attr_groups[2]) {
		kfree(type->attr_groups[2]->attrs);
		kfree(const_cast<struct attribute_group *>(type->attr_groups[2]));
		type->attr_groups[2] = nullptr;
	}
}

int uncore_type_init(struct intel_uncore_type *type)
{
	auto *pmus = static_cast<struct intel_uncore_pmu *>(
		kzalloc(sizeof(struct intel_uncore_pmu) * static_cast<size_t>(type->num_boxes), GFP_KERNEL));
	if (!pmus)
		return -ENOMEM;
	type->pmus = pmus;
	type->unconstrainted = make_constraint(0, (1ULL << type->num_counters) - 1, 0);
	for (int i = 0; i < type->num_boxes; i++) {
		pmus[i].func_id = -1;
		pmus[i].pmu_idx = i;
		pmus[i].type = type;
		INIT_LIST_HEAD(&pmus[i].box_list);
		pmus[i].box = alloc_percpu(struct intel_uncore_box *);
		if (!pmus[i].box)
			return -ENOMEM;
	}
	if (type->event_descs) {
		int n = 0;
		while (type->event_descs[n].attr.attr.name)
			n++;
		auto *group = static_cast<struct attribute_group *>(kzalloc(sizeof(struct attribute_group), GFP_KERNEL));
		if (!group)
			return -ENOMEM;
		auto **attrs = static_cast<struct attribute **>(kzalloc(sizeof(struct attribute *) * (n + 1), GFP_KERNEL));
		if (!attrs) {
			kfree(group);
			return -ENOMEM;
		}
		for (int j = 0; j < n; j++)
			attrs[j] = &type->event_descs[j].attr.attr;
		group->name = "events";
		group->attrs = attrs;
		type->attr_groups[2] = group;
	}
	type->attr_groups[0] = &uncore_pmu_attr_group;
	return 0;
}

void uncore_types_exit(struct intel_uncore_type **types)
{
	for (int i = 0; types[i]; i++)
		uncore_type_exit(types[i]);
}

int uncore_types_init(struct intel_uncore_type **types)
{
	for (int i = 0; types[i]; i++) {
		const int ret = uncore_type_init(types[i]);
		if (ret) {
			for (int j = 0; j <= i; j++)
				uncore_type_exit(types[j]);
			return ret;
		}
	}
	return 0;
}

// ---- Processors --------------------------------------------------------------------------

void uncore_cpu_dying(int cpu)
{
	for (int i = 0; msr_uncores[i]; i++) {
		struct intel_uncore_type *type = msr_uncores[i];
		for (int j = 0; j < type->num_boxes; j++) {
			struct intel_uncore_box **slot = per_cpu_ptr(type->pmus[j].box, cpu);
			struct intel_uncore_box *box = *slot;
			*slot = nullptr;
			// A box no processor holds any more is freed once this
			// one is dead (at most one box per type and index).
			if (box && atomic_dec_and_test(&box->refcnt)) {
				box->list.next = reinterpret_cast<struct list_head *>(boxes_to_free[cpu]);
				boxes_to_free[cpu] = box;
			}
		}
	}
}

void uncore_free_dead_boxes(int cpu)
{
	while (boxes_to_free[cpu]) {
		struct intel_uncore_box *box = boxes_to_free[cpu];
		boxes_to_free[cpu] = reinterpret_cast<struct intel_uncore_box *>(box->list.next);
		kfree(box);
	}
}

int uncore_cpu_starting(int cpu)
{
	const int phys_id = uncore_phys_id(cpu);
	for (int i = 0; msr_uncores[i]; i++) {
		struct intel_uncore_type *type = msr_uncores[i];
		for (int j = 0; j < type->num_boxes; j++) {
			struct intel_uncore_pmu *pmu = &type->pmus[j];
			struct intel_uncore_box *box = *per_cpu_ptr(pmu->box, cpu);
			if (box && box->phys_id >= 0) {
				uncore_box_init(box);
				continue;
			}
			struct intel_uncore_box *shared = nullptr;
			unsigned int k;
			for_each_online_cpu(k) {
				struct intel_uncore_box *exist = *per_cpu_ptr(pmu->box, k);
				if (exist && exist->phys_id == phys_id) {
					shared = exist;
					break;
				}
			}
			if (shared) {
				atomic_inc(&shared->refcnt);
				*per_cpu_ptr(pmu->box, cpu) = shared;
				if (box) {
					box->list.next = reinterpret_cast<struct list_head *>(boxes_to_free[cpu]);
					boxes_to_free[cpu] = box;
				}
			} else if (box) {
				box->phys_id = phys_id;
				uncore_box_init(box);
			}
		}
	}
	return 0;
}

int uncore_cpu_prepare(int cpu, int phys_id)
{
	for (int i = 0; msr_uncores[i]; i++) {
		struct intel_uncore_type *type = msr_uncores[i];
		for (int j = 0; j < type->num_boxes; j++) {
			struct intel_uncore_pmu *pmu = &type->pmus[j];
			if (pmu->func_id < 0)
				pmu->func_id = j;
			struct intel_uncore_box *box = uncore_alloc_box(type, cpu_to_node(cpu));
			if (!box)
				return -ENOMEM;
			box->pmu = pmu;
			box->phys_id = phys_id;
			*per_cpu_ptr(pmu->box, cpu) = box;
		}
	}
	return 0;
}

void uncore_change_context(struct intel_uncore_type **uncores, int old_cpu, int new_cpu)
{
	for (int i = 0; uncores[i]; i++) {
		struct intel_uncore_type *type = uncores[i];
		for (int j = 0; j < type->num_boxes; j++) {
			struct intel_uncore_pmu *pmu = &type->pmus[j];
			struct intel_uncore_box *box =
				old_cpu < 0 ? uncore_pmu_to_box(pmu, new_cpu) : uncore_pmu_to_box(pmu, old_cpu);
			if (!box)
				continue;
			if (old_cpu < 0) {
				WARN_ON_ONCE(box->cpu != -1);
				box->cpu = new_cpu;
				continue;
			}
			WARN_ON_ONCE(box->cpu != old_cpu);
			if (new_cpu >= 0) {
				uncore_pmu_cancel_hrtimer(box);
				perf_pmu_migrate_context(&pmu->pmu, old_cpu, new_cpu);
				box->cpu = new_cpu;
			} else {
				box->cpu = -1;
			}
		}
	}
}

void uncore_event_exit_cpu(int cpu)
{
	if (!cpumask_test_and_clear_cpu(cpu, &uncore_cpu_mask))
		return;
	const int phys_id = uncore_phys_id(cpu);
	int target = -1;
	unsigned int i;
	for_each_online_cpu(i) {
		if (static_cast<int>(i) != cpu && uncore_phys_id(static_cast<int>(i)) == phys_id) {
			target = static_cast<int>(i);
			break;
		}
	}
	if (target >= 0)
		cpumask_set_cpu(static_cast<unsigned int>(target), &uncore_cpu_mask);
	uncore_change_context(msr_uncores, cpu, target);
	uncore_change_context(pci_uncores, cpu, target);
}

void uncore_event_init_cpu(int cpu)
{
	const int phys_id = uncore_phys_id(cpu);
	unsigned int i;
	for_each_cpu(i, &uncore_cpu_mask)
		if (uncore_phys_id(static_cast<int>(i)) == phys_id)
			return;
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &uncore_cpu_mask);
	uncore_change_context(msr_uncores, -1, cpu);
	uncore_change_context(pci_uncores, -1, cpu);
}

int uncore_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		uncore_cpu_prepare(cpu, -1);
		break;
	case CPU_EV_STARTING:
		uncore_cpu_starting(cpu);
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DYING:
		uncore_cpu_dying(cpu);
		break;
	case CPU_EV_ONLINE:
	case CPU_EV_DEAD:
		uncore_free_dead_boxes(cpu);
		break;
	default:
		break;
	}
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_DOWN_FAILED:
	case CPU_EV_STARTING:
		uncore_event_init_cpu(cpu);
		break;
	case CPU_EV_DOWN_PREPARE:
		uncore_event_exit_cpu(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

// Above the perf core's own notifier: the events of a leaving collecting
// processor move on before the core takes down what is left on it.
constinit struct notifier_block uncore_cpu_nb = {.notifier_call = uncore_cpu_notifier, .next = nullptr, .priority = 21};

void uncore_cpu_setup(void *)
{
	uncore_cpu_starting(smp_processor_id());
}

int __init uncore_cpu_init(void)
{
	const unsigned int model = boot_cpu_data.x86_model;
	const unsigned int cores = boot_cpu_data.x86_max_cores ? boot_cpu_data.x86_max_cores : 1;
	auto cut_to_cores = [cores](struct intel_uncore_type &cbox) {
		if (static_cast<unsigned int>(cbox.num_boxes) > cores)
			cbox.num_boxes = static_cast<int>(cores);
	};
	switch (model) {
	case 26:
	case 30:
	case 37:
	case 44:
		msr_uncores = nhm_msr_uncores;
		break;
	case 42:
	case 58:
		cut_to_cores(snb_uncore_cbox);
		msr_uncores = snb_msr_uncores;
		break;
	case 45:
		cut_to_cores(snbep_uncore_cbox);
		msr_uncores = snbep_msr_uncores;
		break;
	case 46:
	case 47:
		if (model == 46)
			uncore_nhmex = true;
		else
			nhmex_uncore_select_westmere_ex();
		cut_to_cores(nhmex_uncore_cbox);
		msr_uncores = nhmex_msr_uncores;
		break;
	case 62:
		cut_to_cores(ivt_uncore_cbox);
		msr_uncores = ivt_msr_uncores;
		break;
	default:
		return 0;
	}
	return uncore_types_init(msr_uncores);
}

int __init uncore_cpumask_init(void)
{
	if (!cpumask_empty(&uncore_cpu_mask))
		return 0;
	CpuMapsUpdateGuard hotplug_held;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const int phys_id = uncore_phys_id(static_cast<int>(cpu));
		bool seen = false;
		unsigned int i;
		for_each_cpu(i, &uncore_cpu_mask)
			if (uncore_phys_id(static_cast<int>(i)) == phys_id)
				seen = true;
		if (seen)
			continue;
		const int ret = uncore_cpu_prepare(static_cast<int>(cpu), phys_id);
		if (ret)
			return ret;
		uncore_event_init_cpu(static_cast<int>(cpu));
	}
	on_each_cpu(uncore_cpu_setup, nullptr, 1);
	__register_cpu_notifier(&uncore_cpu_nb);
	return 0;
}

void __init uncore_pmus_register(void)
{
	struct intel_uncore_type **const lists[] = {msr_uncores, pci_uncores};
	for (struct intel_uncore_type **types : lists)
		for (int i = 0; types[i]; i++) {
			struct intel_uncore_type *type = types[i];
			for (int j = 0; j < type->num_boxes; j++)
				uncore_pmu_register(&type->pmus[j]);
		}
}

// ---- PCI boxes ---------------------------------------------------------------------------

// A UBOX function per package on the servers: its node id (register
// 0x40) and the node id map (0x54) name the package of its bus; buses
// without one belong to the next higher bus's package.
int snbep_pci2phy_map_init(unsigned int devid)
{
	int map[UNCORE_PCI_BUS_MAX];
	for (int &m : map)
		m = -1;
	struct pci_dev *ubox_dev = nullptr;
	int err = 0;
	while ((ubox_dev = pci_get_device(PCI_VENDOR_ID_INTEL, devid, ubox_dev))) {
		u32 nodeid = 0, node_map = 0;
		err = pci_read_config_dword(ubox_dev, SNBEP_CPUNODEID, &nodeid);
		if (!err)
			err = pci_read_config_dword(ubox_dev, SNBEP_GIDNIDMAP, &node_map);
		if (err) {
			pci_dev_put(ubox_dev);
			break;
		}
		const int package = uncore_node_package(nodeid, node_map);
		if (package >= 0)
			map[ubox_dev->bus->number] = package;
	}
	if (!err)
		uncore_fill_bus_packages(map);
	for (int bus = 0; bus < UNCORE_PCI_BUS_MAX; bus++)
		pcibus_to_physid[bus] = map[bus];
	return err ? pcibios_err_to_errno(err) : 0;
}

// The client's memory controller sits on package 0's host bridge.
int snb_pci2phy_map_init(unsigned int devid)
{
	struct pci_dev *dev = pci_get_device(PCI_VENDOR_ID_INTEL, devid, nullptr);
	if (!dev)
		return -ENOTTY;
	pcibus_to_physid[dev->bus->number] = 0;
	pci_dev_put(dev);
	return 0;
}

// Binds a function of the model's id table: a box of its type and index,
// or a QPI port's filter device.
int uncore_pci_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	const int phys_id = pcibus_to_physid[pdev->bus->number];
	if (phys_id < 0)
		return -ENODEV;
	const unsigned int type_idx = UNCORE_PCI_DEV_TYPE(id->driver_data);
	const unsigned int idx = UNCORE_PCI_DEV_IDX(id->driver_data);
	if (type_idx == UNCORE_EXTRA_PCI_DEV) {
		if (phys_id >= UNCORE_SOCKET_MAX || idx >= UNCORE_EXTRA_PCI_DEV_MAX)
			return -ENODEV;
		extra_pci_dev[phys_id][idx] = pdev;
		pci_set_drvdata(pdev, nullptr);
		return 0;
	}
	struct intel_uncore_type *type = pci_uncores[type_idx];
	struct intel_uncore_box *box = uncore_alloc_box(type, NUMA_NO_NODE);
	if (!box)
		return -ENOMEM;
	struct intel_uncore_pmu *pmu = &type->pmus[idx];
	if (pmu->func_id < 0)
		pmu->func_id = static_cast<int>(pdev->devfn);
	else
		WARN_ON_ONCE(pmu->func_id != static_cast<int>(pdev->devfn));
	box->phys_id = phys_id;
	box->pci_dev = pdev;
	box->pmu = pmu;
	uncore_box_init(box);
	pci_set_drvdata(pdev, box);
	RawSpinLockIrqSaveGuard guard(uncore_box_lock);
	list_add_tail(&box->list, &pmu->box_list);
	return 0;
}

void uncore_pci_remove(struct pci_dev *pdev)
{
	struct intel_uncore_box *box = static_cast<struct intel_uncore_box *>(pci_get_drvdata(pdev));
	const int phys_id = pcibus_to_physid[pdev->bus->number];
	if (!box) {
		bool found = false;
		for (auto &package : extra_pci_dev)
			for (struct pci_dev *&filter : package)
				if (filter == pdev) {
					filter = nullptr;
					found = true;
				}
		WARN_ON_ONCE(!found);
		return;
	}
	struct intel_uncore_pmu *pmu = box->pmu;
	if (WARN_ON_ONCE(phys_id != box->phys_id))
		return;
	pci_set_drvdata(pdev, nullptr);
	{
		RawSpinLockIrqSaveGuard guard(uncore_box_lock);
		list_del(&box->list);
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct intel_uncore_box **slot = per_cpu_ptr(pmu->box, cpu);
		if (*slot == box) {
			*slot = nullptr;
			atomic_dec(&box->refcnt);
		}
	}
	WARN_ON_ONCE(atomic_read(&box->refcnt) != 1);
	// The polling timer must not fire on the freed record.
	uncore_pmu_cancel_hrtimer(box);
	kfree(box);
}

// The PCI part by model: the package map, the types, the driver.
int __init uncore_pci_init(void)
{
	for (int &package : pcibus_to_physid)
		package = -1;
	int ret;
	switch (boot_cpu_data.x86_model) {
	case 45:
		ret = snbep_pci2phy_map_init(0x3ce0);
		pci_uncores = snbep_pci_uncores;
		uncore_pci_driver = &snbep_uncore_pci_driver;
		break;
	case 62:
		ret = snbep_pci2phy_map_init(0x0e1e);
		pci_uncores = ivt_pci_uncores;
		uncore_pci_driver = &ivt_uncore_pci_driver;
		break;
	case 42:
		ret = snb_pci2phy_map_init(0x0100);
		pci_uncores = snb_pci_uncores;
		uncore_pci_driver = &snb_uncore_pci_driver;
		break;
	case 58:
		ret = snb_pci2phy_map_init(0x0154);
		pci_uncores = snb_pci_uncores;
		uncore_pci_driver = &ivb_uncore_pci_driver;
		break;
	case 60:
	case 69:
		ret = snb_pci2phy_map_init(0x0c00);
		pci_uncores = snb_pci_uncores;
		uncore_pci_driver = &hsw_uncore_pci_driver;
		break;
	default:
		return 0;
	}
	auto no_pci_part = [](int err) {
		pci_uncores = empty_uncore;
		uncore_pci_driver = nullptr;
		return err;
	};
	if (ret)
		return no_pci_part(ret);
	ret = uncore_types_init(pci_uncores);
	if (ret)
		return no_pci_part(ret);
	uncore_pci_driver->probe = uncore_pci_probe;
	uncore_pci_driver->remove = uncore_pci_remove;
	ret = __pci_register_driver(uncore_pci_driver, nullptr, "perf_event_intel_uncore");
	if (ret) {
		uncore_types_exit(pci_uncores);
		return no_pci_part(ret);
	}
	return 0;
}

void __init uncore_pci_exit(void)
{
	if (!uncore_pci_driver)
		return;
	pci_unregister_driver(uncore_pci_driver);
	uncore_types_exit(pci_uncores);
	pci_uncores = empty_uncore;
	uncore_pci_driver = nullptr;
}

} // namespace

extern "C" {

constinit const struct attribute_group uncore_pmu_attr_group = {.name = nullptr, .is_visible = nullptr,
								 .attrs = uncore_pmu_attrs, .bin_attrs = nullptr};

ssize_t uncore_event_show(struct device *, struct device_attribute *attr, char *page)
{
	return sprintf(page, "%s", reinterpret_cast<struct uncore_event_desc *>(attr)->config);
}

struct intel_uncore_box *uncore_pmu_to_box(struct intel_uncore_pmu *pmu, int cpu)
{
	struct intel_uncore_box *box = *per_cpu_ptr(pmu->box, cpu);
	if (box)
		return box;
	// PCI boxes are attached to a processor on first use.
	RawSpinLockIrqSaveGuard guard(uncore_box_lock);
	list_for_each_entry(box, &pmu->box_list, list) {
		if (box->phys_id == uncore_phys_id(cpu)) {
			atomic_inc(&box->refcnt);
			*per_cpu_ptr(pmu->box, cpu) = box;
			return box;
		}
	}
	return nullptr;
}

u64 uncore_msr_read_counter(struct intel_uncore_box *, struct perf_event *event)
{
	u64 count;
	rdmsrl(static_cast<u32>(event->hw.event_base), count);
	return count;
}

// The generic shared register: one whole register per event kind, taken
// by events that want the same value.
struct event_constraint *uncore_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
	if (reg1->idx == EXTRA_REG_NONE || (!uncore_box_is_fake(box) && reg1->alloc))
		return nullptr;
	struct intel_uncore_extra_reg *er = &box->shared_regs[reg1->idx];
	RawSpinLockIrqSaveGuard guard(er->lock);
	if (!atomic_read(&er->ref) || (er->config1 == reg1->config && er->config2 == reg2->config)) {
		atomic_inc(&er->ref);
		er->config1 = reg1->config;
		er->config2 = reg2->config;
		if (!uncore_box_is_fake(box))
			reg1->alloc = 1;
		return nullptr;
	}
	return &constraint_empty;
}

void uncore_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	if (uncore_box_is_fake(box) || !reg1->alloc)
		return;
	atomic_dec(&box->shared_regs[reg1->idx].ref);
	reg1->alloc = 0;
}

u64 uncore_shared_reg_config(struct intel_uncore_box *box, int idx)
{
	struct intel_uncore_extra_reg *er = &box->shared_regs[idx];
	RawSpinLockIrqSaveGuard guard(er->lock);
	return er->config;
}

int intel_uncore_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 != 6)
		return -ENODEV;
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return -ENODEV;
	int ret = uncore_pci_init();
	if (ret)
		return ret;
	ret = uncore_cpu_init();
	if (ret) {
		uncore_pci_exit();
		return ret;
	}
	ret = uncore_cpumask_init();
	if (ret)
		return ret;
	uncore_pmus_register();
	return 0;
}

} // extern "C"

static int __init intel_uncore_initcall(void)
{
	intel_uncore_init();
	return 0;
}
device_initcall(intel_uncore_initcall);
