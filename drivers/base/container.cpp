// The container bus: a system subsystem whose devices go online freely and
// go offline through their own operation, when they have one.
#include "base.h"

#include <varno/container.h>
#include <varno/export.h>
#include <varno/printk.h>

namespace {

int trivial_online(struct device *) { return 0; }

int container_offline(struct device *dev)
{
	struct container_dev *cdev = to_container_dev(dev);
	return cdev->offline ? cdev->offline(cdev) : 0;
}

} // namespace

constinit struct bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.online = trivial_online,
	.offline = container_offline,
};
EXPORT_SYMBOL_GPL(container_subsys);

extern "C" void __init container_dev_init(void)
{
	const int ret = subsys_system_register(&container_subsys, nullptr);
	if (ret)
		pr_err("%s() failed: %d\n", __func__, ret);
}
