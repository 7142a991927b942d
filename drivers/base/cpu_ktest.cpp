// Processor devices from inside: taking a processor off and on line
// through its device, with its topology directory following it, and a
// processor whose node went away refused.
#include <asm/numa.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/topology.h>

namespace {

bool has_topology(struct device *dev)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, "topology");
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

} // namespace

KTEST(cpu_devices, online_refuses_a_processor_without_a_node)
{
	constexpr unsigned int num = 1;
	struct device *dev = get_cpu_device(num);
	if (!dev || !cpu_online(num))
		KT_SKIP("needs a second online processor");
	if (dev->offline_disabled)
		KT_SKIP("processor 1 cannot be taken off line");
	KT_ASSERT(has_topology(dev));

	KT_ASSERT_EQ(device_offline(dev), 0);
	KT_EXPECT(!cpu_online(num));
	KT_EXPECT(!has_topology(dev));

	const int nid = cpu_to_node(static_cast<int>(num));
	numa_clear_node(static_cast<int>(num));
	KT_EXPECT_EQ(device_online(dev), -ENODEV);
	KT_EXPECT(!cpu_online(num));
	numa_set_node(static_cast<int>(num), nid);

	KT_ASSERT_EQ(device_online(dev), 0);
	KT_EXPECT(cpu_online(num));
	KT_EXPECT(has_topology(dev));
	KT_EXPECT(!dev->offline);
}
