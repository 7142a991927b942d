// Components: a master binds only once every component it needs is there,
// a failing component bind unwinds the earlier ones newest first, and
// deleting a component takes its master down until it comes back.
#include <varno/component.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>

namespace {

struct test_component {
	struct device dev;
	int fail_bind; // the error its bind returns, 0 for success
};

struct test_master {
	struct device dev;
	struct test_component *parts[2];
	int binds;
	int unbinds;
};

char trace[64];
int trace_len;
int comp_actions;   // component-device resources released
int master_actions; // master-device resources made by component binds, released

void note(const char *s)
{
	for (; *s && trace_len < static_cast<int>(sizeof(trace)) - 1; s++)
		trace[trace_len++] = *s;
	trace[trace_len] = 0;
}

void reset()
{
	trace_len = 0;
	trace[0] = 0;
	comp_actions = 0;
	master_actions = 0;
}

void count_comp_action(void *) { comp_actions++; }
void count_master_action(void *) { master_actions++; }

test_component *to_comp(struct device *dev) { return container_of(dev, test_component, dev); }
test_master *to_master(struct device *dev) { return container_of(dev, test_master, dev); }

int comp_bind(struct device *comp, struct device *master, void *data)
{
	// The master's data reaches each component; a wrong one shows in the trace.
	note(reinterpret_cast<uintptr_t>(data) == 0x5a ? "+" : "!");
	note(dev_name(comp));
	if (to_comp(comp)->fail_bind)
		return to_comp(comp)->fail_bind;
	// One resource on each side: the component's goes at its unbind, the
	// master's stays with the master until it goes down.
	devm_add_action(comp, count_comp_action, nullptr);
	devm_add_action(master, count_master_action, nullptr);
	return 0;
}

void comp_unbind(struct device *comp, struct device *, void *)
{
	note("-");
	note(dev_name(comp));
}

constexpr struct component_ops test_component_ops = {comp_bind, comp_unbind};

int compare_dev(struct device *dev, void *data) { return dev == data; }

int master_add_components(struct device *dev, struct master *m)
{
	for (test_component *c : to_master(dev)->parts)
		if (component_master_add_child(m, compare_dev, &c->dev))
			return 1;
	return 0;
}

int master_bind(struct device *dev)
{
	to_master(dev)->binds++;
	return component_bind_all(dev, reinterpret_cast<void *>(0x5a));
}

void master_unbind(struct device *dev)
{
	to_master(dev)->unbinds++;
	if (component_unbind_all(dev, reinterpret_cast<void *>(0x5a)))
		note("?");
}

constexpr struct component_master_ops test_master_ops = {master_add_components, master_bind, master_unbind};

bool init_dev(struct device *dev, const char *name)
{
	device_initialize(dev);
	return dev_set_name(dev, "%s", name) == 0;
}

} // namespace

KTEST(component, master_binds_when_last_component_arrives)
{
	reset();
	test_component a = {}, b = {};
	test_master m = {};
	KT_ASSERT(init_dev(&a.dev, "a") && init_dev(&b.dev, "b") && init_dev(&m.dev, "m"));
	m.parts[0] = &a;
	m.parts[1] = &b;

	KT_ASSERT_EQ(component_master_add(&m.dev, &test_master_ops), 0);
	KT_EXPECT_EQ(component_add(&b.dev, &test_component_ops), 0);
	KT_EXPECT_EQ(m.binds, 0);
	KT_EXPECT_EQ(component_add(&a.dev, &test_component_ops), 0);
	KT_EXPECT_EQ(m.binds, 1);
	// Bound in the order the master attached them.
	KT_EXPECT_STREQ(trace, "+a+b");

	// Deleting one takes the master down, unbinding newest first; the
	// resources of both sides go.
	reset();
	component_del(&a.dev, &test_component_ops);
	KT_EXPECT_EQ(m.unbinds, 1);
	KT_EXPECT_STREQ(trace, "-b-a");
	KT_EXPECT_EQ(comp_actions, 2);
	KT_EXPECT_EQ(master_actions, 2);

	// Adding it back brings the master up again.
	reset();
	KT_EXPECT_EQ(component_add(&a.dev, &test_component_ops), 0);
	KT_EXPECT_EQ(m.binds, 2);
	KT_EXPECT_STREQ(trace, "+a+b");

	reset();
	component_master_del(&m.dev, &test_master_ops);
	KT_EXPECT_EQ(m.unbinds, 2);
	KT_EXPECT_STREQ(trace, "-b-a");
	// With the master gone the components stay registered, unattached.
	component_del(&a.dev, &test_component_ops);
	component_del(&b.dev, &test_component_ops);
	KT_EXPECT_EQ(m.unbinds, 2);
	put_device(&a.dev);
	put_device(&b.dev);
	put_device(&m.dev);
}

KTEST(component, failing_bind_unwinds_earlier_components)
{
	reset();
	test_component a = {}, b = {};
	test_master m = {};
	KT_ASSERT(init_dev(&a.dev, "a") && init_dev(&b.dev, "b") && init_dev(&m.dev, "m"));
	m.parts[0] = &a;
	m.parts[1] = &b;
	b.fail_bind = -EIO;

	KT_ASSERT_EQ(component_add(&a.dev, &test_component_ops), 0);
	KT_ASSERT_EQ(component_add(&b.dev, &test_component_ops), 0);
	const unsigned long long before = ktest_log_seq();
	// The master completes at once, and its bind fails with b's error.
	KT_EXPECT_EQ(component_master_add(&m.dev, &test_master_ops), -EIO);
	KT_EXPECT_STREQ(trace, "+a+b-a");
	KT_EXPECT_EQ(comp_actions, 1);
	KT_EXPECT_EQ(ktest_log_records_since(before, " m: failed to bind b (ops "), 1);
	KT_EXPECT_EQ(ktest_log_records_since(before, " m: master bind failed: -5"), 1);

	// The failed master was not kept; a new one binds once b works, and a
	// component whose add completes a failing master is not kept either.
	b.fail_bind = 0;
	reset();
	KT_ASSERT_EQ(component_master_add(&m.dev, &test_master_ops), 0);
	KT_EXPECT_STREQ(trace, "+a+b");
	component_del(&b.dev, &test_component_ops);
	b.fail_bind = -ENOSPC;
	reset();
	KT_EXPECT_EQ(component_add(&b.dev, &test_component_ops), -ENOSPC);
	KT_EXPECT_STREQ(trace, "+a+b-a");
	const unsigned long long warnings = ktest_log_seq();
	component_del(&b.dev, &test_component_ops);
	KT_EXPECT_EQ(ktest_log_records_since(warnings, "WARNING:"), 1);

	component_master_del(&m.dev, nullptr);
	component_del(&a.dev, &test_component_ops);
	put_device(&a.dev);
	put_device(&b.dev);
	put_device(&m.dev);
}

KTEST(component, bind_all_without_master_is_refused)
{
	struct device dev = {};
	KT_ASSERT(init_dev(&dev, "nomaster"));
	// Outside a master's bind: a warning for the missing lock as well.
	const unsigned long long warnings = ktest_log_seq();
	KT_EXPECT_EQ(component_bind_all(&dev, nullptr), -EINVAL);
	KT_EXPECT_EQ(component_unbind_all(&dev, nullptr), -EINVAL);
	KT_EXPECT_EQ(ktest_log_records_since(warnings, "WARNING:"), 2);
	put_device(&dev);
}
