// Walks of the device model's lists while their members leave: a device
// unregistered under a walk stays until the walk moves on, one removed
// ahead of the walk is skipped, and a driver's unregistration waits for a
// walk of the bus's drivers that stands on it.
#include "base.h"

#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>

namespace {

int released;
void count_release(struct device *) { __atomic_add_fetch(&released, 1, __ATOMIC_RELEASE); }

void init_device(struct device *dev, struct bus_type *bus, struct device *parent, const char *name)
{
	*dev = {};
	device_initialize(dev);
	dev->init_name = name;
	dev->bus = bus;
	dev->parent = parent;
	dev->release = count_release;
}

// One walk: which device it unregisters when it reaches which, what it
// saw, and how many releases had happened when it reached each device.
struct walk_case {
	int at;	      // the index of the device the walk is on when it removes
	int victim;   // the index of the device it unregisters
	const char *visits;
	const char *released_at_visit; // releases counted on reaching each visited device
};

struct walk_state {
	struct device *devs;
	const walk_case *c;
	char seen[8];
	char releases[8];
	int n;
};

int walk_step(struct device *dev, void *data)
{
	auto *w = static_cast<walk_state *>(data);
	const int index = static_cast<int>(dev - w->devs);
	if (w->n < 7) {
		w->seen[w->n] = static_cast<char>('0' + index);
		w->releases[w->n] = static_cast<char>('0' + __atomic_load_n(&released, __ATOMIC_ACQUIRE));
		w->n++;
	}
	if (index == w->c->at)
		device_unregister(&w->devs[w->c->victim]);
	return 0;
}

constexpr walk_case walk_cases[] = {
	// Its own device is released only once the walk has moved on.
	{1, 1, "012", "001"},
	// A device removed ahead of the walk is not reached.
	{0, 1, "02", "01"},
};

struct driver_walk {
	struct device_driver *drv;
	int unregistered;
	bool dead_while_walked;
	bool done_while_walked;
};

int unregister_fn(void *data)
{
	auto *w = static_cast<driver_walk *>(data);
	driver_unregister(w->drv);
	__atomic_store_n(&w->unregistered, 1, __ATOMIC_RELEASE);
	return 0;
}


int hold_driver_step(struct device_driver *drv, void *data)
{
	auto *w = static_cast<driver_walk *>(data);
	if (drv != w->drv)
		return 0;
	struct klist_node *node = &drv->p->knode_bus;
	struct task_struct *t = kthread_run(unregister_fn, w, "ktest-drvunreg");
	if (IS_ERR(t))
		return PTR_ERR(t);
	// The unregistration has taken the driver off the list and now waits
	// for this walk to leave it.
	w->dead_while_walked = ktest_wait_bounded([&] { return klist_node_dead(node); });
	w->done_while_walked = __atomic_load_n(&w->unregistered, __ATOMIC_ACQUIRE);
	return 0;
}

int probe_ok(struct device *) { return 0; }

} // namespace

KTEST(device_walks, bus_walk_while_devices_leave)
{
	for (const walk_case &c : walk_cases) {
		struct bus_type bus = {};
		bus.name = "ktwalkbus";
		KT_ASSERT_EQ(bus_register(&bus), 0);
		struct device devs[3];
		const char *names[] = {"ktwalk0", "ktwalk1", "ktwalk2"};
		released = 0;
		for (int i = 0; i < 3; i++) {
			init_device(&devs[i], &bus, nullptr, names[i]);
			KT_ASSERT_EQ(device_add(&devs[i]), 0);
		}
		walk_state w = {devs, &c, {}, {}, 0};
		KT_EXPECT_EQ(bus_for_each_dev(&bus, nullptr, &w, walk_step), 0);
		KT_EXPECT_STREQ(w.seen, c.visits);
		KT_EXPECT_STREQ(w.releases, c.released_at_visit);
		KT_EXPECT_EQ(released, 1);
		for (int i = 0; i < 3; i++)
			if (i != c.victim)
				device_unregister(&devs[i]);
		KT_EXPECT_EQ(released, 3);
		bus_unregister(&bus);
	}
}

KTEST(device_walks, child_walk_while_children_leave)
{
	for (const walk_case &c : walk_cases) {
		struct device parent;
		init_device(&parent, nullptr, nullptr, "ktwalkparent");
		KT_ASSERT_EQ(device_add(&parent), 0);
		struct device devs[3];
		const char *names[] = {"ktchild0", "ktchild1", "ktchild2"};
		released = 0;
		for (int i = 0; i < 3; i++) {
			init_device(&devs[i], nullptr, &parent, names[i]);
			KT_ASSERT_EQ(device_add(&devs[i]), 0);
		}
		walk_state w = {devs, &c, {}, {}, 0};
		KT_EXPECT_EQ(device_for_each_child(&parent, &w, walk_step), 0);
		KT_EXPECT_STREQ(w.seen, c.visits);
		KT_EXPECT_STREQ(w.releases, c.released_at_visit);
		for (int i = 0; i < 3; i++)
			if (i != c.victim)
				device_unregister(&devs[i]);
		KT_EXPECT_EQ(released, 3);
		device_unregister(&parent);
		KT_EXPECT_EQ(released, 4);
	}
}

KTEST(device_walks, driver_unregister_waits_for_a_walk_on_it)
{
	struct bus_type bus = {};
	bus.name = "ktwalkdrv";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = {};
	drv.name = "ktwalkdrv0";
	drv.bus = &bus;
	drv.probe = probe_ok;
	KT_ASSERT_EQ(driver_register(&drv), 0);

	driver_walk w = {&drv, 0, false, true};
	KT_EXPECT_EQ(bus_for_each_drv(&bus, nullptr, &w, hold_driver_step), 0);
	KT_EXPECT(w.dead_while_walked);
	KT_EXPECT(!w.done_while_walked);
	// Leaving the driver lets its unregistration finish.
	KT_ASSERT(ktest_wait_bounded([&] { return __atomic_load_n(&w.unregistered, __ATOMIC_ACQUIRE) == 1; }));
	KT_EXPECT(drv.p == nullptr);
	bus_unregister(&bus);
}
