// Parallel processing with ordered completion, driven by a test user that
// submits numbered objects: the serial steps come in submission order even
// when later objects finish their parallel step first; objects go round
// the parallel mask; the in-flight limit, the serial mask and the mask
// checks refuse submissions; the masks as the instance's kobject shows and
// takes them, and the change notification; a processor going down and
// coming back.
#include <varno/bottom_half.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/padata.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/workqueue.h>

namespace {

constexpr int NR_OBJECTS = 64;

struct ktest_object {
	struct padata_priv padata;
	int seq;
	int parallel_cpu;
	int serial_cpu;
	bool parallel_done;
};

struct ordering_run {
	ktest_object objects[NR_OBJECTS];
	// Sequence numbers in the order their serial steps ran; under lock.
	int order[NR_OBJECTS];
	int served;
	spinlock_t lock;
	struct completion all_served;
	bool reorder; // even objects wait for the next one's parallel step
};

ordering_run *run;

void ordered_parallel(struct padata_priv *padata)
{
	auto *obj = container_of(padata, ktest_object, padata);
	obj->parallel_cpu = raw_smp_processor_id();
	// Object n waits until object n + 1 (on the next processor) is
	// through its parallel step, so the reorder lists must put them back
	// in order.
	if (run->reorder && obj->seq % 2 == 0 && obj->seq + 1 < NR_OBJECTS) {
		while (!__atomic_load_n(&run->objects[obj->seq + 1].parallel_done, __ATOMIC_ACQUIRE))
			cpu_relax();
	}
	__atomic_store_n(&obj->parallel_done, true, __ATOMIC_RELEASE);
	padata_do_serial(padata);
}

void ordered_serial(struct padata_priv *padata)
{
	auto *obj = container_of(padata, ktest_object, padata);
	obj->serial_cpu = raw_smp_processor_id();
	bool last;
	{
		SpinLockIrqSaveGuard guard(run->lock);
		run->order[run->served++] = obj->seq;
		last = run->served == NR_OBJECTS;
	}
	if (last)
		complete(&run->all_served);
}

// The first two online processors, with the mask of both and the mask of
// the first alone; found() is false when fewer are online.
struct two_online_cpus {
	int cpus[2];
	struct cpumask both;
	struct cpumask first_only;

	two_online_cpus()
	{
		cpus[0] = cpumask_first(cpu_online_mask);
		cpus[1] = cpumask_next(cpus[0], cpu_online_mask);
		cpumask_clear(&both);
		cpumask_clear(&first_only);
		if (!found())
			return;
		cpumask_set_cpu(cpus[0], &both);
		cpumask_set_cpu(cpus[1], &both);
		cpumask_set_cpu(cpus[0], &first_only);
	}
	bool found() const { return cpus[1] < nr_cpu_ids; }
};

struct padata_fixture {
	struct workqueue_struct *wq = nullptr;
	struct padata_instance *pinst = nullptr;
	padata_fixture(const struct cpumask *pcpu, const struct cpumask *cbcpu)
	{
		wq = alloc_workqueue("padata_ktest", WQ_CPU_INTENSIVE, 1);
		if (wq)
			pinst = padata_alloc(wq, pcpu, cbcpu);
	}
	~padata_fixture()
	{
		if (pinst)
			padata_free(pinst);
		if (wq)
			destroy_workqueue(wq);
	}
};

} // namespace

KTEST(padata, serial_steps_come_in_submission_order)
{
	const two_online_cpus two;
	if (!two.found())
		KT_SKIP("needs two online processors");
	const int cpu0 = two.cpus[0], cpu1 = two.cpus[1];

	const struct {
		bool reorder;
		bool one_serial_cpu;
	} cases[] = {{false, true}, {true, true}, {true, false}};
	for (const auto &c : cases) {
		padata_fixture fx(&two.both, &two.both);
		KT_ASSERT(fx.pinst);
		run = static_cast<ordering_run *>(kzalloc(sizeof(ordering_run), GFP_KERNEL));
		KT_ASSERT(run);
		spin_lock_init(&run->lock);
		init_completion(&run->all_served);
		run->reorder = c.reorder;
		KT_ASSERT_EQ(padata_start(fx.pinst), 0);
		for (int n = 0; n < NR_OBJECTS; n++) {
			ktest_object *obj = &run->objects[n];
			obj->seq = n;
			obj->padata.parallel = ordered_parallel;
			obj->padata.serial = ordered_serial;
			const int cb_cpu = c.one_serial_cpu || n % 3 ? cpu0 : cpu1;
			KT_ASSERT_EQ(padata_do_parallel(fx.pinst, &obj->padata, cb_cpu), 0);
		}
		wait_for_completion(&run->all_served);
		for (int n = 0; n < NR_OBJECTS; n++) {
			const ktest_object *obj = &run->objects[n];
			// Round robin over the parallel mask: 0, 1, 0, 1, ...
			KT_EXPECT_EQ(obj->parallel_cpu, n % 2 ? cpu1 : cpu0);
			KT_EXPECT_EQ(obj->serial_cpu, c.one_serial_cpu || n % 3 ? cpu0 : cpu1);
		}
		if (c.one_serial_cpu) {
			for (int n = 0; n < NR_OBJECTS; n++)
				KT_EXPECT_EQ(run->order[n], n);
		} else {
			// Each serial processor runs its objects in sequence order.
			for (int cpu : two.cpus) {
				int last = -1;
				for (int n = 0; n < NR_OBJECTS; n++) {
					if (run->objects[run->order[n]].serial_cpu != cpu)
						continue;
					KT_EXPECT(run->order[n] > last);
					last = run->order[n];
				}
			}
		}
		padata_stop(fx.pinst);
		kfree(run);
		run = nullptr;
	}
}

namespace {

// Objects whose parallel step keeps them: handed to ordering later, from
// a work item on the processor that ran the step.
struct held_objects {
	ktest_object objects[MAX_OBJ_NUM + 1];
	struct list_head list[NR_CPUS]; // held_lock
	spinlock_t held_lock;
	struct work_struct release[NR_CPUS];
	atomic_t served;
	struct completion all_served;
};

held_objects *held;

void holding_parallel(struct padata_priv *padata)
{
	const int cpu = raw_smp_processor_id();
	SpinLockGuard guard(held->held_lock);
	list_add_tail(&padata->list, &held->list[cpu]);
}

void holding_serial(struct padata_priv *)
{
	if (atomic_inc_return(&held->served) == MAX_OBJ_NUM)
		complete(&held->all_served);
}

void release_held(struct work_struct *work)
{
	const int cpu = raw_smp_processor_id();
	(void)work;
	BottomHalvesOff bh;
	for (;;) {
		struct padata_priv *padata;
		{
			SpinLockGuard guard(held->held_lock);
			if (list_empty(&held->list[cpu]))
				break;
			padata = list_first_entry(&held->list[cpu], struct padata_priv, list);
			list_del_init(&padata->list);
		}
		padata_do_serial(padata);
	}
}

} // namespace

KTEST(padata, refusals_and_the_in_flight_limit)
{
	const two_online_cpus two;
	if (!two.found())
		KT_SKIP("needs two online processors");
	const int cpu0 = two.cpus[0], cpu1 = two.cpus[1];

	padata_fixture fx(&two.both, &two.first_only);
	KT_ASSERT(fx.pinst);
	held = static_cast<held_objects *>(kzalloc(sizeof(held_objects), GFP_KERNEL));
	KT_ASSERT(held);
	spin_lock_init(&held->held_lock);
	init_completion(&held->all_served);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		INIT_LIST_HEAD(&held->list[cpu]);
		INIT_WORK(&held->release[cpu], release_held);
	}
	for (auto &obj : held->objects) {
		obj.padata.parallel = holding_parallel;
		obj.padata.serial = holding_serial;
	}

	// A new instance is stopped.
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &held->objects[0].padata, cpu0), -EINVAL);
	KT_ASSERT_EQ(padata_start(fx.pinst), 0);
	// A serial processor outside the serial mask.
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &held->objects[0].padata, cpu1), -EINVAL);

	// The 1001st object in flight is refused.
	for (int n = 0; n < MAX_OBJ_NUM; n++)
		KT_ASSERT_EQ(padata_do_parallel(fx.pinst, &held->objects[n].padata, cpu0), 0);
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &held->objects[MAX_OBJ_NUM].padata, cpu0), -EBUSY);

	// Wait until every object is through its parallel step, then hand
	// them to ordering from the processors that ran them.
	for (;;) {
		int kept = 0;
		{
			SpinLockGuard guard(held->held_lock);
			for (int cpu : two.cpus) {
				struct list_head *pos;
				list_for_each(pos, &held->list[cpu]) kept++;
			}
		}
		if (kept == MAX_OBJ_NUM)
			break;
		schedule_timeout_uninterruptible(1);
	}
	for (int cpu : two.cpus)
		schedule_work_on(cpu, &held->release[cpu]);
	wait_for_completion(&held->all_served);
	for (int cpu : two.cpus)
		flush_work(&held->release[cpu]);
	// Room again.
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &held->objects[MAX_OBJ_NUM].padata, cpu0), 0);
	for (;;) {
		bool kept;
		{
			SpinLockGuard guard(held->held_lock);
			kept = !list_empty(&held->list[cpu0]) || !list_empty(&held->list[cpu1]);
		}
		if (kept)
			break;
		schedule_timeout_uninterruptible(1);
	}
	for (int cpu : two.cpus) {
		schedule_work_on(cpu, &held->release[cpu]);
		flush_work(&held->release[cpu]);
	}
	padata_stop(fx.pinst);
	kfree(held);
	held = nullptr;
}

namespace {

struct mask_change {
	struct notifier_block nb;
	unsigned long types;
	struct cpumask pcpu, cbcpu;
	int calls;
};

int note_mask_change(struct notifier_block *nb, unsigned long types, void *data)
{
	auto *change = container_of(nb, mask_change, nb);
	auto *masks = static_cast<struct padata_cpumask *>(data);
	change->types = types;
	cpumask_copy(&change->pcpu, &masks->pcpu);
	cpumask_copy(&change->cbcpu, &masks->cbcpu);
	change->calls++;
	return NOTIFY_OK;
}

// Has change note each mask change of pinst from now on; what the
// registration gave.
int watch_masks(struct padata_instance *pinst, mask_change *change)
{
	change->nb.notifier_call = note_mask_change;
	return padata_register_cpumask_notifier(pinst, &change->nb);
}

ssize_t show_attr(struct padata_instance *pinst, int index, char *buf)
{
	return pinst->kobj.ktype->sysfs_ops->show(&pinst->kobj, pinst->kobj.ktype->default_attrs[index], buf);
}

ssize_t store_attr(struct padata_instance *pinst, int index, const char *text)
{
	return pinst->kobj.ktype->sysfs_ops->store(&pinst->kobj, pinst->kobj.ktype->default_attrs[index], text,
						   strlen(text));
}

} // namespace

KTEST(padata, masks_checked_shown_set_and_notified)
{
	const two_online_cpus two;
	if (!two.found() || two.cpus[0] != 0 || two.cpus[1] != 1)
		KT_SKIP("needs processors 0 and 1 online");
	const struct cpumask &both = two.both;
	struct cpumask none;
	cpumask_clear(&none);

	// A mask with no online processor gives no instance.
	{
		struct workqueue_struct *wq = alloc_workqueue("padata_ktest", WQ_CPU_INTENSIVE, 1);
		KT_ASSERT(wq);
		KT_EXPECT(padata_alloc(wq, &none, &both) == nullptr);
		destroy_workqueue(wq);
	}

	padata_fixture fx(&both, &both);
	KT_ASSERT(fx.pinst);
	KT_ASSERT_EQ(padata_start(fx.pinst), 0);
	mask_change change = {};
	KT_ASSERT_EQ(watch_masks(fx.pinst, &change), 0);

	// The kobject's files: serial first, then parallel.
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf);
	KT_EXPECT_EQ(show_attr(fx.pinst, 0, buf), 2);
	KT_EXPECT_STREQ(buf, "3\n");
	KT_EXPECT_EQ(show_attr(fx.pinst, 1, buf), 2);
	KT_EXPECT_STREQ(buf, "3\n");
	KT_EXPECT_EQ(store_attr(fx.pinst, 0, "1"), 1);
	KT_EXPECT_EQ(show_attr(fx.pinst, 0, buf), 2);
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT_EQ(change.calls, 1);
	KT_EXPECT_EQ(change.types, static_cast<unsigned long>(PADATA_CPU_SERIAL));
	KT_EXPECT(cpumask_equal(&change.pcpu, &both));
	KT_EXPECT(cpumask_test_cpu(0, &change.cbcpu) && !cpumask_test_cpu(1, &change.cbcpu));
	KT_EXPECT(store_attr(fx.pinst, 1, "xyz") < 0);

	// Unknown type bits.
	KT_EXPECT_EQ(padata_set_cpumask(fx.pinst, 4, &both), -EINVAL);
	KT_EXPECT_EQ(padata_add_cpu(fx.pinst, 1, 0), -EINVAL);
	KT_EXPECT_EQ(padata_remove_cpu(fx.pinst, 1, 0), -EINVAL);

	// A parallel mask with no online processor stops the instance: the
	// submission is refused, and so is a start, until a valid mask.
	struct padata_priv obj = {};
	KT_EXPECT_EQ(padata_set_cpumask(fx.pinst, PADATA_CPU_PARALLEL, &none), 0);
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &obj, 0), -EINVAL);
	KT_EXPECT_EQ(padata_start(fx.pinst), -EINVAL);
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &obj, 0), -EINVAL);
	KT_EXPECT_EQ(padata_set_cpumask(fx.pinst, PADATA_CPU_PARALLEL, &both), 0);
	KT_EXPECT_EQ(show_attr(fx.pinst, 1, buf), 2);
	KT_EXPECT_STREQ(buf, "3\n");

	// Adding the second processor back to the serial mask.
	change.calls = 0;
	KT_EXPECT_EQ(padata_add_cpu(fx.pinst, 1, PADATA_CPU_SERIAL), 0);
	KT_EXPECT_EQ(change.calls, 1);
	KT_EXPECT_EQ(change.types, static_cast<unsigned long>(PADATA_CPU_SERIAL));
	KT_EXPECT(cpumask_equal(&change.cbcpu, &both));
	KT_EXPECT_EQ(padata_remove_cpu(fx.pinst, 1, PADATA_CPU_PARALLEL), 0);
	KT_EXPECT_EQ(show_attr(fx.pinst, 1, buf), 2);
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT_EQ(padata_unregister_cpumask_notifier(fx.pinst, &change.nb), 0);
	kfree(buf);
}

namespace {

struct small_run {
	ktest_object objects[8];
	atomic_t served;
	struct completion all_served;
};

small_run *small;

void small_parallel(struct padata_priv *padata)
{
	container_of(padata, ktest_object, padata)->parallel_cpu = raw_smp_processor_id();
	padata_do_serial(padata);
}

void small_serial(struct padata_priv *padata)
{
	container_of(padata, ktest_object, padata)->serial_cpu = raw_smp_processor_id();
	if (atomic_inc_return(&small->served) == 8)
		complete(&small->all_served);
}

// Submits eight objects with serial processor cb_cpu and waits for them;
// false if one was refused.
bool run_eight(struct padata_instance *pinst, int cb_cpu)
{
	memset(small, 0, sizeof(*small));
	init_completion(&small->all_served);
	for (auto &obj : small->objects) {
		obj.padata.parallel = small_parallel;
		obj.padata.serial = small_serial;
		if (padata_do_parallel(pinst, &obj.padata, cb_cpu))
			return false;
	}
	wait_for_completion(&small->all_served);
	return true;
}

} // namespace

KTEST(padata, processor_going_down_and_coming_back)
{
	const two_online_cpus two;
	if (!two.found())
		KT_SKIP("needs two online processors");
	const int cpu0 = two.cpus[0], cpu1 = two.cpus[1];
	const struct cpumask &both = two.both;
	padata_fixture fx(&both, &both);
	KT_ASSERT(fx.pinst);
	KT_ASSERT_EQ(padata_start(fx.pinst), 0);
	mask_change change = {};
	KT_ASSERT_EQ(watch_masks(fx.pinst, &change), 0);
	small = static_cast<small_run *>(kzalloc(sizeof(small_run), GFP_KERNEL));
	KT_ASSERT(small);

	if (cpu_down(static_cast<unsigned int>(cpu1))) {
		kfree(small);
		KT_SKIP("the second processor cannot go down");
	}
	// The processor left both masks of the internal data: it is no
	// serial processor, and every parallel step runs on the other.
	struct padata_priv refused = {};
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &refused, cpu1), -EINVAL);
	KT_EXPECT(run_eight(fx.pinst, cpu0));
	for (const auto &obj : small->objects) {
		KT_EXPECT_EQ(obj.parallel_cpu, cpu0);
		KT_EXPECT_EQ(obj.serial_cpu, cpu0);
	}

	// Back online, it is in both masks again, and the change is told.
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(cpu1)), 0);
	KT_EXPECT(change.calls >= 1);
	KT_EXPECT_EQ(change.types, static_cast<unsigned long>(PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL));
	KT_EXPECT(cpumask_equal(&change.pcpu, &both) && cpumask_equal(&change.cbcpu, &both));
	KT_EXPECT(run_eight(fx.pinst, cpu1));
	for (int n = 0; n < 8; n++)
		KT_EXPECT_EQ(small->objects[n].serial_cpu, cpu1);
	KT_EXPECT_EQ(padata_unregister_cpumask_notifier(fx.pinst, &change.nb), 0);
	padata_stop(fx.pinst);
	kfree(small);
	small = nullptr;
}

// The last processor of the parallel mask going down leaves no processor
// to run parallel steps on: the instance stops and refuses submissions
// (with an empty mask in use, numbering the next object would divide by
// zero), and it starts again when the processor comes back.
KTEST(padata, last_parallel_processor_going_down_stops_the_instance)
{
	const two_online_cpus two;
	if (!two.found())
		KT_SKIP("needs two online processors");
	const int cpu0 = two.cpus[0], cpu1 = two.cpus[1];
	struct cpumask second_only;
	cpumask_clear(&second_only);
	cpumask_set_cpu(static_cast<unsigned int>(cpu1), &second_only);
	padata_fixture fx(&second_only, &two.first_only);
	KT_ASSERT(fx.pinst);
	KT_ASSERT_EQ(padata_start(fx.pinst), 0);
	small = static_cast<small_run *>(kzalloc(sizeof(small_run), GFP_KERNEL));
	KT_ASSERT(small);

	if (cpu_down(static_cast<unsigned int>(cpu1))) {
		kfree(small);
		small = nullptr;
		KT_SKIP("the second processor cannot go down");
	}
	struct padata_priv refused = {};
	refused.parallel = small_parallel;
	refused.serial = small_serial;
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &refused, cpu0), -EINVAL);
	KT_EXPECT_EQ(padata_start(fx.pinst), -EINVAL);
	KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &refused, cpu0), -EINVAL);

	// Back online, the instance is valid and started again.
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(cpu1)), 0);
	KT_EXPECT(run_eight(fx.pinst, cpu0));
	for (const auto &obj : small->objects) {
		KT_EXPECT_EQ(obj.parallel_cpu, cpu1);
		KT_EXPECT_EQ(obj.serial_cpu, cpu0);
	}
	padata_stop(fx.pinst);
	kfree(small);
	small = nullptr;
}

// Taking a processor out of one mask leaves it in the other: here it stays
// a serial processor while the parallel steps all move to the first.
KTEST(padata, removing_a_processor_from_one_mask_keeps_it_in_the_other)
{
	const two_online_cpus two;
	if (!two.found())
		KT_SKIP("needs two online processors");
	const int cpu0 = two.cpus[0], cpu1 = two.cpus[1];
	padata_fixture fx(&two.both, &two.both);
	KT_ASSERT(fx.pinst);
	KT_ASSERT_EQ(padata_start(fx.pinst), 0);
	small = static_cast<small_run *>(kzalloc(sizeof(small_run), GFP_KERNEL));
	KT_ASSERT(small);

	KT_EXPECT_EQ(padata_remove_cpu(fx.pinst, cpu1, PADATA_CPU_PARALLEL), 0);
	KT_EXPECT(run_eight(fx.pinst, cpu1));
	for (const auto &obj : small->objects) {
		KT_EXPECT_EQ(obj.parallel_cpu, cpu0);
		KT_EXPECT_EQ(obj.serial_cpu, cpu1);
	}
	padata_stop(fx.pinst);
	kfree(small);
	small = nullptr;
}

// Processor numbers beyond the masks are refused, not looked up.
KTEST(padata, processor_numbers_beyond_the_masks_are_refused)
{
	const int cpu0 = cpumask_first(cpu_online_mask);
	struct cpumask first;
	cpumask_clear(&first);
	cpumask_set_cpu(static_cast<unsigned int>(cpu0), &first);
	padata_fixture fx(&first, &first);
	KT_ASSERT(fx.pinst);
	KT_ASSERT_EQ(padata_start(fx.pinst), 0);
	const int out_of_range[] = {-1, nr_cpu_ids, NR_CPUS, 1 << 20};
	for (int cpu : out_of_range) {
		struct padata_priv obj = {};
		KT_EXPECT_EQ(padata_do_parallel(fx.pinst, &obj, cpu), -EINVAL);
		KT_EXPECT_EQ(padata_add_cpu(fx.pinst, cpu, PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL), -EINVAL);
		KT_EXPECT_EQ(padata_remove_cpu(fx.pinst, cpu, PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL), -EINVAL);
	}
	padata_stop(fx.pinst);
}

namespace {

// Objects whose parallel step ran on one processor and which are handed
// to ordering from the other.
struct handed_over {
	ktest_object objects[8];
	struct list_head kept[2]; // by the index of the processor that ran the step; lock
	spinlock_t lock;
	int cpus[2];
	struct work_struct release[2]; // release[i] runs on cpus[i], hands over kept[1 - i]
	atomic_t parallel_done;
	int order[8]; // lock
	int served;   // lock
	struct completion all_served;
};

handed_over *handed;

void keeping_parallel(struct padata_priv *padata)
{
	auto *obj = container_of(padata, ktest_object, padata);
	obj->parallel_cpu = raw_smp_processor_id();
	{
		SpinLockGuard guard(handed->lock);
		list_add_tail(&padata->list, &handed->kept[obj->parallel_cpu == handed->cpus[0] ? 0 : 1]);
	}
	atomic_inc(&handed->parallel_done);
}

void handed_serial(struct padata_priv *padata)
{
	auto *obj = container_of(padata, ktest_object, padata);
	bool last;
	{
		SpinLockIrqSaveGuard guard(handed->lock);
		handed->order[handed->served++] = obj->seq;
		last = handed->served == 8;
	}
	if (last)
		complete(&handed->all_served);
}

void hand_over(struct work_struct *work)
{
	const int i = work == &handed->release[0] ? 0 : 1;
	BottomHalvesOff bh;
	for (;;) {
		struct padata_priv *padata;
		{
			SpinLockGuard guard(handed->lock);
			if (list_empty(&handed->kept[1 - i]))
				break;
			padata = list_first_entry(&handed->kept[1 - i], struct padata_priv, list);
			list_del_init(&padata->list);
		}
		padata_do_serial(padata);
	}
}

} // namespace

// An object handed to ordering from a processor other than the one that
// ran its parallel step still waits for its turn: it joins the reorder
// list the release pass looks in for its sequence number.
KTEST(padata, objects_finished_on_another_processor_come_in_order)
{
	const two_online_cpus two;
	if (!two.found())
		KT_SKIP("needs two online processors");
	padata_fixture fx(&two.both, &two.first_only);
	KT_ASSERT(fx.pinst);
	KT_ASSERT_EQ(padata_start(fx.pinst), 0);
	handed = static_cast<handed_over *>(kzalloc(sizeof(handed_over), GFP_KERNEL));
	KT_ASSERT(handed);
	spin_lock_init(&handed->lock);
	init_completion(&handed->all_served);
	for (int i = 0; i < 2; i++) {
		handed->cpus[i] = two.cpus[i];
		INIT_LIST_HEAD(&handed->kept[i]);
		INIT_WORK(&handed->release[i], hand_over);
	}
	for (int n = 0; n < 8; n++) {
		ktest_object *obj = &handed->objects[n];
		obj->seq = n;
		obj->padata.parallel = keeping_parallel;
		obj->padata.serial = handed_serial;
		KT_ASSERT_EQ(padata_do_parallel(fx.pinst, &obj->padata, two.cpus[0]), 0);
	}
	while (atomic_read(&handed->parallel_done) < 8)
		schedule_timeout_uninterruptible(1);
	// The odd objects (run on the second processor) are handed over
	// first, from the first processor, then the even ones.
	for (int i = 0; i < 2; i++) {
		schedule_work_on(two.cpus[i], &handed->release[i]);
		flush_work(&handed->release[i]);
	}
	wait_for_completion(&handed->all_served);
	for (int n = 0; n < 8; n++) {
		KT_EXPECT_EQ(handed->objects[n].parallel_cpu, two.cpus[n % 2]);
		KT_EXPECT_EQ(handed->order[n], n);
	}
	padata_stop(fx.pinst);
	kfree(handed);
	handed = nullptr;
}
