// The IOMMU core against a stand-in driver of its own: a page table in
// memory behind an iommu_ops with 4 KiB, 2 MiB and 1 GiB pages, on a test
// bus that gets the driver once per boot. Page splitting and roll-back,
// groups and their sysfs files, the bus and group notifiers, domain
// attributes and the trace events.
#include <trace/events/iommu.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/iommu.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_named_device.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_trace_event.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" struct kset *iommu_group_kset;

namespace {


// ---------------------------------------------------------------- the stand-in driver

struct Mapping {
	unsigned long iova;
	phys_addr_t paddr;
	size_t size;
};

// One domain's page table: the pages mapped, in no order.
struct StandinTable {
	Mapping pages[32];
	int n;
};

// What the driver was asked, for the cases to look at.
struct StandinLog {
	Mapping maps[16];
	int nmaps;
	int fail_map_call; // the map call (0-based) that fails with -EIO; -1: none
	int destroyed;
};
StandinLog standin_log;

void reset_log()
{
	memset(&standin_log, 0, sizeof(standin_log));
	standin_log.fail_map_call = -1;
}

StandinTable *table_of(struct iommu_domain *domain) { return static_cast<StandinTable *>(domain->priv); }

int standin_domain_init(struct iommu_domain *domain)
{
	domain->priv = kzalloc(sizeof(StandinTable), GFP_KERNEL);
	if (!domain->priv)
		return -ENOMEM;
	domain->geometry.aperture_start = 0;
	domain->geometry.aperture_end = (1UL << 39) - 1;
	domain->geometry.force_aperture = true;
	return 0;
}

void standin_domain_destroy(struct iommu_domain *domain)
{
	kfree(domain->priv);
	standin_log.destroyed++;
}

int standin_attach(struct iommu_domain *, struct device *dev)
{
	// A device whose name holds "refuse" cannot be attached.
	return strstr(dev_name(dev), "refuse") ? -EPERM : 0;
}

void standin_detach(struct iommu_domain *, struct device *) {}

int standin_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int)
{
	StandinLog &log = standin_log;
	const int call = log.nmaps;
	if (log.nmaps < 16)
		log.maps[log.nmaps] = {iova, paddr, size};
	log.nmaps++;
	if (call == log.fail_map_call)
		return -EIO;
	StandinTable *t = table_of(domain);
	if (t->n == 32)
		return -ENOSPC;
	t->pages[t->n++] = {iova, paddr, size};
	return 0;
}

// Tears down the page that holds iova, whatever size was asked.
size_t standin_unmap(struct iommu_domain *domain, unsigned long iova, size_t)
{
	StandinTable *t = table_of(domain);
	for (int i = 0; i < t->n; i++) {
		if (iova >= t->pages[i].iova && iova < t->pages[i].iova + t->pages[i].size) {
			const size_t size = t->pages[i].size;
			t->pages[i] = t->pages[--t->n];
			return size;
		}
	}
	return 0;
}

phys_addr_t standin_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
	StandinTable *t = table_of(domain);
	for (int i = 0; i < t->n; i++)
		if (iova >= t->pages[i].iova && iova < t->pages[i].iova + t->pages[i].size)
			return t->pages[i].paddr + (iova - t->pages[i].iova);
	return 0;
}

int standin_has_cap(struct iommu_domain *, unsigned long cap) { return cap == IOMMU_CAP_CACHE_COHERENCY; }

// Devices named "shared..." share one group; every other device gets one
// of its own.
struct iommu_group *shared_group;

int standin_add_device(struct device *dev)
{
	struct iommu_group *group;
	if (strncmp(dev_name(dev), "shared", 6) == 0) {
		if (!shared_group) {
			shared_group = iommu_group_alloc();
			if (IS_ERR(shared_group)) {
				const long err = PTR_ERR(shared_group);
				shared_group = nullptr;
				return static_cast<int>(err);
			}
		}
		group = shared_group;
	} else {
		group = iommu_group_alloc();
		if (IS_ERR(group))
			return static_cast<int>(PTR_ERR(group));
	}
	const int ret = iommu_group_add_device(group, dev);
	if (group != shared_group)
		iommu_group_put(group);
	return ret;
}

void standin_remove_device(struct device *dev) { iommu_group_remove_device(dev); }

constexpr struct iommu_ops standin_ops = {
	.domain_init = standin_domain_init,
	.domain_destroy = standin_domain_destroy,
	.attach_dev = standin_attach,
	.detach_dev = standin_detach,
	.map = standin_map,
	.unmap = standin_unmap,
	.iova_to_phys = standin_iova_to_phys,
	.domain_has_cap = standin_has_cap,
	.add_device = standin_add_device,
	.remove_device = standin_remove_device,
	.pgsize_bitmap = SZ_4K | SZ_2M | SZ_1G,
};

// A driver with nothing but domains: every optional operation missing.
constexpr struct iommu_ops bare_ops = {
	.domain_init = standin_domain_init,
	.domain_destroy = standin_domain_destroy,
};

// ---------------------------------------------------------------- the test bus

struct bus_type iommu_ktest_bus = {.name = "iommu_ktest"};

struct TestDevice {
	struct device dev;
};

void test_device_release(struct device *dev) { kfree(container_of(dev, TestDevice, dev)); }

// A device registered on the test bus (or on none, with a parent), or
// NULL; device_unregister ends it.
struct device *add_test_device(const char *name, struct bus_type *bus, struct device *parent = nullptr)
{
	auto *t = static_cast<TestDevice *>(kzalloc(sizeof(TestDevice), GFP_KERNEL));
	if (!t)
		return nullptr;
	device_initialize(&t->dev);
	t->dev.release = test_device_release;
	t->dev.bus = bus;
	t->dev.parent = parent;
	dev_set_name(&t->dev, "%s", name);
	if (device_add(&t->dev)) {
		put_device(&t->dev);
		return nullptr;
	}
	return &t->dev;
}

// Set up once: the bus, a device on it before the driver comes, then the
// driver. What bus_set_iommu found is kept for the case that checks it.
struct BusState {
	bool ready;
	struct device *early; // on the bus before the driver
	bool early_had_group;
	int second_set;
};
BusState bus_state;

bool ensure_test_bus()
{
	if (bus_state.ready)
		return true;
	if (bus_register(&iommu_ktest_bus))
		return false;
	bus_state.early = add_test_device("walked0", &iommu_ktest_bus);
	if (!bus_state.early)
		return false;
	if (bus_set_iommu(&iommu_ktest_bus, &standin_ops))
		return false;
	bus_state.early_had_group = bus_state.early->iommu_group != nullptr;
	bus_state.second_set = bus_set_iommu(&iommu_ktest_bus, &bare_ops);
	bus_state.ready = true;
	return true;
}

// A domain of the test bus freed when the case ends.
struct TestDomain {
	struct iommu_domain *d;
	TestDomain() : d(iommu_domain_alloc(&iommu_ktest_bus)) {}
	~TestDomain()
	{
		if (d)
			iommu_domain_free(d);
	}
	TestDomain(const TestDomain &) = delete;
	TestDomain &operator=(const TestDomain &) = delete;
};

// A group notifier that records the actions it is told.
struct GroupWatch {
	struct notifier_block nb;
	unsigned long actions[16];
	struct device *devs[16];
	int n;
};

int group_watch_call(struct notifier_block *nb, unsigned long action, void *data)
{
	GroupWatch *w = container_of(nb, GroupWatch, nb);
	if (w->n < 16) {
		w->actions[w->n] = action;
		w->devs[w->n] = static_cast<struct device *>(data);
	}
	w->n++;
	return 0;
}

// The first record of event type `type` left on any processor that match
// accepts, copied to out; its length or 0. Every record is consumed.
template <typename Match>
size_t record_on_any_cpu(int type, Match match, u8 *out, size_t room)
{
	struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
	size_t found = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		while (struct ring_buffer_event *event = ring_buffer_consume(buffer, static_cast<int>(cpu), nullptr,
									     nullptr)) {
			auto *rec = static_cast<const u8 *>(ring_buffer_event_data(event));
			if (found || reinterpret_cast<const struct trace_entry *>(rec)->type != type || !match(rec))
				continue;
			found = ring_buffer_event_length(event);
			if (found > room)
				found = room;
			memcpy(out, rec, found);
		}
	}
	return found;
}

} // namespace

// ---------------------------------------------------------------- map and unmap

KTEST(iommu, map_splits_into_the_largest_pages_alignment_and_length_allow)
{
	KT_ASSERT(ensure_test_bus());
	TestDomain t;
	KT_ASSERT(t.d);
	reset_log();
	KT_ASSERT_EQ(iommu_map(t.d, 0x1ff000, 0x7ff000, 0x201000, IOMMU_READ | IOMMU_WRITE), 0);
	KT_ASSERT_EQ(standin_log.nmaps, 2);
	KT_EXPECT_EQ(standin_log.maps[0].iova, 0x1ff000UL);
	KT_EXPECT_EQ(standin_log.maps[0].paddr, 0x7ff000ULL);
	KT_EXPECT_EQ(standin_log.maps[0].size, SZ_4K);
	KT_EXPECT_EQ(standin_log.maps[1].iova, 0x200000UL);
	KT_EXPECT_EQ(standin_log.maps[1].paddr, 0x800000ULL);
	KT_EXPECT_EQ(standin_log.maps[1].size, SZ_2M);
	KT_EXPECT_EQ(iommu_iova_to_phys(t.d, 0x200123), 0x800123ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(t.d, 0x1ff010), 0x7ff010ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(t.d, 0x400000), 0ULL);

	// Unmapping goes page by page and reports what went.
	KT_EXPECT_EQ(iommu_unmap(t.d, 0x1ff000, 0x201000), 0x201000UL);
	KT_EXPECT_EQ(table_of(t.d)->n, 0);
}

KTEST(iommu, unaligned_requests_are_refused_and_logged)
{
	KT_ASSERT(ensure_test_bus());
	TestDomain t;
	KT_ASSERT(t.d);
	reset_log();
	struct Case {
		unsigned long iova;
		phys_addr_t paddr;
		size_t size;
	} cases[] = {{0x1800, 0x2000, 0x1000}, {0x1000, 0x2800, 0x1000}, {0x1000, 0x2000, 0x1800}};
	for (const Case &c : cases) {
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(iommu_map(t.d, c.iova, c.paddr, c.size, IOMMU_READ), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "iommu_map: unaligned: iova"), 1);
	}
	KT_EXPECT_EQ(standin_log.nmaps, 0);

	KT_ASSERT_EQ(iommu_map(t.d, 0x10000, 0x20000, SZ_4K, IOMMU_READ), 0);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(iommu_unmap(t.d, 0x10800, SZ_4K), static_cast<size_t>(-EINVAL));
	KT_EXPECT_EQ(iommu_unmap(t.d, 0x10000, 0x800), static_cast<size_t>(-EINVAL));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "iommu_unmap: unaligned: iova"), 2);
	KT_EXPECT_EQ(table_of(t.d)->n, 1);
}

KTEST(iommu, a_failing_page_rolls_the_whole_map_back)
{
	KT_ASSERT(ensure_test_bus());
	TestDomain t;
	KT_ASSERT(t.d);
	reset_log();
	standin_log.fail_map_call = 2;
	// Five pages at an address aligned to 4 KiB only: five calls.
	KT_EXPECT_EQ(iommu_map(t.d, 0x1000, 0x1000, 5 * SZ_4K, IOMMU_READ), -EIO);
	KT_EXPECT_EQ(standin_log.nmaps, 3);
	KT_EXPECT_EQ(table_of(t.d)->n, 0);
	KT_EXPECT_EQ(iommu_iova_to_phys(t.d, 0x1000), 0ULL);
}

KTEST(iommu, unmap_reports_the_bytes_the_driver_tore_down)
{
	KT_ASSERT(ensure_test_bus());
	TestDomain t;
	KT_ASSERT(t.d);
	reset_log();
	// A larger page covering the address goes as a whole.
	KT_ASSERT_EQ(iommu_map(t.d, SZ_2M, 0x40000000, SZ_2M, IOMMU_READ), 0);
	KT_EXPECT_EQ(iommu_unmap(t.d, SZ_2M, SZ_4K), SZ_2M);
	// The driver finding nothing ends the unmap early.
	KT_ASSERT_EQ(iommu_map(t.d, 0x1000, 0x1000, SZ_4K, IOMMU_READ), 0);
	KT_EXPECT_EQ(iommu_unmap(t.d, 0x1000, 3 * SZ_4K), SZ_4K);
	// Zero lengths succeed at once.
	KT_EXPECT_EQ(iommu_map(t.d, 0x5000, 0x5000, 0, IOMMU_READ), 0);
	KT_EXPECT_EQ(standin_log.nmaps, 2);
	KT_EXPECT_EQ(iommu_unmap(t.d, 0x5000, 0), 0UL);
}

KTEST(iommu, missing_operations_get_the_neutral_answers)
{
	KT_ASSERT(ensure_test_bus());
	TestDomain t;
	KT_ASSERT(t.d);
	t.d->ops = &bare_ops; // the domain's private state is the stand-in's all the same
	KtestNamedDevice dev("iommu_kt_bare");
	KT_EXPECT_EQ(iommu_map(t.d, 0, 0, SZ_4K, IOMMU_READ), -ENODEV);
	KT_EXPECT_EQ(iommu_unmap(t.d, 0, SZ_4K), static_cast<size_t>(-ENODEV));
	KT_EXPECT_EQ(iommu_attach_device(t.d, &dev.dev), -ENODEV);
	iommu_detach_device(t.d, &dev.dev);
	KT_EXPECT_EQ(iommu_iova_to_phys(t.d, 0x1000), 0ULL);
	KT_EXPECT_EQ(iommu_domain_has_cap(t.d, IOMMU_CAP_CACHE_COHERENCY), 0);
	KT_EXPECT_EQ(iommu_domain_window_enable(t.d, 0, 0, SZ_4K, IOMMU_READ), -ENODEV);
	iommu_domain_window_disable(t.d, 0);

	bool paging = true;
	KT_EXPECT_EQ(iommu_domain_get_attr(t.d, DOMAIN_ATTR_PAGING, &paging), 0);
	KT_EXPECT(!paging);
	u32 windows = 7;
	KT_EXPECT_EQ(iommu_domain_get_attr(t.d, DOMAIN_ATTR_WINDOWS, &windows), -ENODEV);
	KT_EXPECT_EQ(iommu_domain_set_attr(t.d, DOMAIN_ATTR_WINDOWS, &windows), -ENODEV);
	KT_EXPECT_EQ(iommu_domain_get_attr(t.d, DOMAIN_ATTR_FSL_PAMU_STASH, &windows), -EINVAL);
	KT_EXPECT_EQ(iommu_domain_set_attr(t.d, DOMAIN_ATTR_GEOMETRY, &windows), -EINVAL);
	t.d->ops = &standin_ops;
}

KTEST(iommu, the_core_answers_geometry_paging_and_capabilities)
{
	KT_ASSERT(ensure_test_bus());
	TestDomain t;
	KT_ASSERT(t.d);
	KT_EXPECT(t.d->ops == &standin_ops);
	struct iommu_domain_geometry g = {};
	KT_EXPECT_EQ(iommu_domain_get_attr(t.d, DOMAIN_ATTR_GEOMETRY, &g), 0);
	KT_EXPECT_EQ(g.aperture_end, (1ULL << 39) - 1);
	KT_EXPECT(g.force_aperture);
	bool paging = false;
	KT_EXPECT_EQ(iommu_domain_get_attr(t.d, DOMAIN_ATTR_PAGING, &paging), 0);
	KT_EXPECT(paging);
	KT_EXPECT_EQ(iommu_domain_has_cap(t.d, IOMMU_CAP_CACHE_COHERENCY), 1);
	KT_EXPECT_EQ(iommu_domain_has_cap(t.d, IOMMU_CAP_INTR_REMAP), 0);

	int token;
	iommu_set_fault_handler(t.d, [](struct iommu_domain *, struct device *, unsigned long, int, void *) { return 0; },
				&token);
	KT_EXPECT(t.d->handler != nullptr);
	KT_EXPECT(t.d->handler_token == &token);

	KT_EXPECT(iommu_present(&iommu_ktest_bus));
	KT_EXPECT(iommu_domain_alloc(nullptr) == nullptr);
	struct bus_type no_driver = {.name = "iommu_kt_none"};
	KT_EXPECT(!iommu_present(&no_driver));
	KT_EXPECT(iommu_domain_alloc(&no_driver) == nullptr);

	reset_log();
	struct iommu_domain *d = iommu_domain_alloc(&iommu_ktest_bus);
	KT_ASSERT(d);
	iommu_domain_free(d);
	KT_EXPECT_EQ(standin_log.destroyed, 1);
}

// ---------------------------------------------------------------- the bus and its groups

KTEST(iommu, a_bus_gets_its_driver_once_and_its_devices_their_groups)
{
	KT_ASSERT(ensure_test_bus());
	// The device already on the bus was walked when the driver came.
	KT_EXPECT(bus_state.early_had_group);
	KT_EXPECT_EQ(bus_state.second_set, -EBUSY);
	KT_EXPECT(iommu_ktest_bus.iommu_ops == &standin_ops);

	// A device added later reaches the driver through the bus notifier.
	struct device *dev = add_test_device("later0", &iommu_ktest_bus);
	KT_ASSERT(dev);
	ScopeExit gone([dev] { device_unregister(dev); });
	struct iommu_group *group = iommu_group_get(dev);
	KT_ASSERT(group);
	ScopeExit put([group] { iommu_group_put(group); });
	KT_EXPECT(ktest_sysfs_has(dev->kobj.sd, "iommu_group"));
	KT_EXPECT(ktest_sysfs_has(group->devices_kobj->sd, "later0"));
	struct iommu_group *by_id = iommu_group_get_by_id(iommu_group_id(group));
	KT_EXPECT(by_id == group);
	iommu_group_put(by_id);

	// The group's chain hears of drivers binding and unbinding.
	GroupWatch watch = {};
	watch.nb.notifier_call = group_watch_call;
	KT_ASSERT_EQ(iommu_group_register_notifier(group, &watch.nb), 0);
	struct device_driver drv = {};
	drv.name = "iommu_kt_drv";
	drv.bus = &iommu_ktest_bus;
	drv.probe = [](struct device *) { return 0; };
	KT_ASSERT_EQ(driver_register(&drv), 0);
	driver_unregister(&drv);
	KT_EXPECT_EQ(iommu_group_unregister_notifier(group, &watch.nb), 0);
	const unsigned long want[] = {IOMMU_GROUP_NOTIFY_BIND_DRIVER, IOMMU_GROUP_NOTIFY_BOUND_DRIVER,
				      IOMMU_GROUP_NOTIFY_UNBIND_DRIVER, IOMMU_GROUP_NOTIFY_UNBOUND_DRIVER};
	KT_ASSERT_EQ(watch.n, 4);
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(watch.actions[i], want[i]);
		KT_EXPECT(watch.devs[i] == dev);
	}
}

KTEST(iommu, a_device_leaving_the_bus_leaves_its_group)
{
	KT_ASSERT(ensure_test_bus());
	struct device *dev = add_test_device("leaving0", &iommu_ktest_bus);
	KT_ASSERT(dev);
	struct iommu_group *group = iommu_group_get(dev);
	KT_ASSERT(group);
	ScopeExit put([group] { iommu_group_put(group); });
	GroupWatch watch = {};
	watch.nb.notifier_call = group_watch_call;
	KT_ASSERT_EQ(iommu_group_register_notifier(group, &watch.nb), 0);
	ScopeExit quiet([&] { iommu_group_unregister_notifier(group, &watch.nb); });
	// The notice comes while the device is still a member.
	device_unregister(dev);
	KT_ASSERT_EQ(watch.n, 1);
	KT_EXPECT_EQ(watch.actions[0], IOMMU_GROUP_NOTIFY_DEL_DEVICE);
	KT_EXPECT(!ktest_sysfs_has(group->devices_kobj->sd, "leaving0"));
	int members = 0;
	iommu_group_for_each_dev(group, &members, [](struct device *, void *data) {
		++*static_cast<int *>(data);
		return 0;
	});
	KT_EXPECT_EQ(members, 0);
}

KTEST(iommu, two_devices_of_one_name_get_numbered_links)
{
	struct device *pa = add_test_device("iommu_kt_pa", nullptr);
	struct device *pb = add_test_device("iommu_kt_pb", nullptr);
	ScopeExit parents([pa, pb] {
		if (pa)
			device_unregister(pa);
		if (pb)
			device_unregister(pb);
	});
	KT_ASSERT(pa && pb);
	struct device *a = add_test_device("twin", nullptr, pa);
	struct device *b = add_test_device("twin", nullptr, pb);
	ScopeExit twins([a, b] {
		if (a)
			device_unregister(a);
		if (b)
			device_unregister(b);
	});
	KT_ASSERT(a && b);
	struct iommu_group *group = iommu_group_alloc();
	KT_ASSERT(!IS_ERR(group));
	ScopeExit put([group] { iommu_group_put(group); });

	GroupWatch watch = {};
	watch.nb.notifier_call = group_watch_call;
	KT_ASSERT_EQ(iommu_group_register_notifier(group, &watch.nb), 0);
	ScopeExit quiet([&] { iommu_group_unregister_notifier(group, &watch.nb); });

	KT_ASSERT_EQ(iommu_group_add_device(group, a), 0);
	KT_ASSERT_EQ(iommu_group_add_device(group, b), 0);
	ScopeExit leave([a, b] {
		iommu_group_remove_device(a);
		iommu_group_remove_device(b);
	});
	struct kernfs_node *devices = group->devices_kobj->sd;
	KT_ASSERT(ktest_sysfs_has(devices, "twin"));
	KT_ASSERT(ktest_sysfs_has(devices, "twin.0"));
	KT_ASSERT(ktest_sysfs_has(a->kobj.sd, "iommu_group"));
	KT_EXPECT(ktest_sysfs_child(devices, "twin")->symlink.target_kn == a->kobj.sd);
	KT_EXPECT(ktest_sysfs_child(devices, "twin.0")->symlink.target_kn == b->kobj.sd);
	KT_EXPECT(ktest_sysfs_child(a->kobj.sd, "iommu_group")->symlink.target_kn == group->kobj.sd);
	KT_ASSERT_EQ(watch.n, 2);
	KT_EXPECT_EQ(watch.actions[0], IOMMU_GROUP_NOTIFY_ADD_DEVICE);
	KT_EXPECT(watch.devs[1] == b);

	// Members in order of addition; the walk stops at the first answer.
	struct device *seen[2] = {};
	KT_EXPECT_EQ(iommu_group_for_each_dev(group, seen,
					      [](struct device *dev, void *data) {
						      auto **s = static_cast<struct device **>(data);
						      if (!s[0]) {
							      s[0] = dev;
							      return 0;
						      }
						      s[1] = dev;
						      return 7;
					      }),
		     7);
	KT_EXPECT(seen[0] == a && seen[1] == b);
}

KTEST(iommu, attaching_a_group_stops_at_the_first_refusal)
{
	KT_ASSERT(ensure_test_bus());
	TestDomain t;
	KT_ASSERT(t.d);
	struct device *ok = add_test_device("shared_ok", &iommu_ktest_bus);
	struct device *no = add_test_device("shared_refuse", &iommu_ktest_bus);
	ScopeExit gone([ok, no] {
		if (ok)
			device_unregister(ok);
		if (no)
			device_unregister(no);
	});
	KT_ASSERT(ok && no);
	KT_ASSERT(ok->iommu_group && ok->iommu_group == no->iommu_group);
	KT_EXPECT_EQ(iommu_attach_group(t.d, ok->iommu_group), -EPERM);
	iommu_detach_group(t.d, ok->iommu_group);
	KT_EXPECT_EQ(iommu_attach_device(t.d, ok), 0);
	iommu_detach_device(t.d, ok);
}

KTEST(iommu, group_names_are_files_of_their_own)
{
	KtestSysfsMount sysfs("/kiommu_sys");
	KT_ASSERT(sysfs.mounted());
	KT_ASSERT(iommu_group_kset);
	KT_EXPECT(ktest_sysfs_has(ktest_sysfs_child(sysfs_root_kn, "kernel"), "iommu_groups"));
	struct iommu_group *group = iommu_group_alloc();
	KT_ASSERT(!IS_ERR(group));
	ScopeExit put([group] { iommu_group_put(group); });

	KT_EXPECT_EQ(iommu_group_set_name(group, nullptr), 0);
	KT_EXPECT(!ktest_sysfs_has(group->kobj.sd, "name"));
	KT_ASSERT_EQ(iommu_group_set_name(group, "kt-name"), 0);
	struct kernfs_node *name = ktest_sysfs_child(group->kobj.sd, "name");
	KT_ASSERT(name);
	KT_EXPECT_EQ(name->mode & 0777, 0444);

	KtestPrivateFiles files;
	char path[64];
	snprintf(path, sizeof(path), "/kiommu_sys/kernel/iommu_groups/%d/name", iommu_group_id(group));
	char text[32];
	KT_EXPECT_EQ(ktest_read_text(path, text, sizeof(text)), 8);
	KT_EXPECT_STREQ(text, "kt-name\n");
	KT_EXPECT(ktest_sysfs_has(group->kobj.sd, "devices"));

	KT_EXPECT_EQ(iommu_group_set_name(group, "other"), 0);
	KT_EXPECT_STREQ(group->name, "other");
	KT_EXPECT_EQ(iommu_group_set_name(group, nullptr), 0);
	KT_EXPECT(!ktest_sysfs_has(group->kobj.sd, "name"));
}

KTEST(iommu, a_released_group_number_is_reused)
{
	int released_data = 0;
	struct iommu_group *group = iommu_group_alloc();
	KT_ASSERT(!IS_ERR(group));
	const int id = iommu_group_id(group);
	iommu_group_set_iommudata(group, &released_data, [](void *data) { *static_cast<int *>(data) = 1; });
	KT_EXPECT(iommu_group_get_iommudata(group) == &released_data);
	iommu_group_put(group);
	KT_EXPECT_EQ(released_data, 1);
	KT_EXPECT(iommu_group_get_by_id(id) == nullptr);

	struct iommu_group *again = iommu_group_alloc();
	KT_ASSERT(!IS_ERR(again));
	KT_EXPECT_EQ(iommu_group_id(again), id);
	iommu_group_put(again);
}

// ---------------------------------------------------------------- trace events

KTEST(iommu, map_and_unmap_are_traced)
{
	KT_ASSERT(ensure_test_bus());
	KtestEnabledEvent map_on("iommu", "map");
	KtestEnabledEvent unmap_on("iommu", "unmap");
	KT_ASSERT(map_on.ok() && unmap_on.ok());
	TestDomain t;
	KT_ASSERT(t.d);
	reset_log();
	struct {
		iommu_map_unmap_record rec;
	} got = {};
	size_t n = ktest_record_of(
		map_on.type(), [&] { iommu_map(t.d, 0x400000, 0x600000, SZ_2M + SZ_4K, IOMMU_READ); },
		[](const u8 *) { return true; }, reinterpret_cast<u8 *>(&got), sizeof(got));
	KT_ASSERT(n >= sizeof(got.rec));
	KT_EXPECT_EQ(got.rec.iova, 0x400000ULL);
	KT_EXPECT_EQ(got.rec.paddr, 0x600000ULL);
	KT_EXPECT_EQ(got.rec.size, static_cast<int>(SZ_2M + SZ_4K));

	n = ktest_record_of(
		unmap_on.type(), [&] { iommu_unmap(t.d, 0x400000, SZ_2M + SZ_4K); }, [](const u8 *) { return true; },
		reinterpret_cast<u8 *>(&got), sizeof(got));
	KT_ASSERT(n >= sizeof(got.rec));
	KT_EXPECT_EQ(got.rec.iova, 0x400000ULL);
	KT_EXPECT_EQ(got.rec.paddr, 0ULL);

	// A zero-length map is still a map.
	n = ktest_record_of(
		map_on.type(), [&] { iommu_map(t.d, 0x700000, 0x700000, 0, IOMMU_READ); },
		[](const u8 *) { return true; }, reinterpret_cast<u8 *>(&got), sizeof(got));
	KT_EXPECT(n >= sizeof(got.rec));
}

KTEST(iommu, attach_and_group_membership_are_traced_with_the_device_name)
{
	KT_ASSERT(ensure_test_bus());
	KtestEnabledEvent attach_on("iommu", "attach_device_to_domain");
	KtestEnabledEvent add_on("iommu", "add_device_to_group");
	KtestEnabledEvent remove_on("iommu", "remove_device_from_group");
	KT_ASSERT(attach_on.ok() && add_on.ok() && remove_on.ok());
	TestDomain t;
	KT_ASSERT(t.d);
	struct device *dev = add_test_device("traced0", &iommu_ktest_bus);
	KT_ASSERT(dev);
	ScopeExit gone([&dev] {
		if (dev)
			device_unregister(dev);
	});
	KT_ASSERT(dev->iommu_group);
	const int gid = iommu_group_id(dev->iommu_group);
	struct {
		iommu_group_event_record rec;
		char tail[32];
	} grp = {};
	KT_ASSERT(record_on_any_cpu(add_on.type(), [](const u8 *) { return true; }, reinterpret_cast<u8 *>(&grp),
				    sizeof(grp)));
	KT_EXPECT_EQ(grp.rec.gid, gid);
	KT_EXPECT_STREQ(ftrace_get_str(&grp, grp.rec.device), "traced0");

	struct {
		iommu_device_event_record rec;
		char tail[32];
	} att = {};
	size_t n = ktest_record_of(
		attach_on.type(), [&] { iommu_attach_device(t.d, dev); }, [](const u8 *) { return true; },
		reinterpret_cast<u8 *>(&att), sizeof(att));
	KT_ASSERT(n);
	KT_EXPECT_STREQ(ftrace_get_str(&att, att.rec.device), "traced0");
	iommu_detach_device(t.d, dev);

	device_unregister(dev);
	dev = nullptr;
	grp = {};
	KT_ASSERT(record_on_any_cpu(remove_on.type(), [](const u8 *) { return true; }, reinterpret_cast<u8 *>(&grp),
				    sizeof(grp)));
	KT_EXPECT_EQ(grp.rec.gid, gid);
	KT_EXPECT_STREQ(ftrace_get_str(&grp, grp.rec.device), "traced0");
}
