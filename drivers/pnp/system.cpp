// The "system" PnP driver: the port and memory ranges the firmware names
// as the mainboard's own ("PNP0c02" general system resources, "PNP0c01"
// memory controller) enter the resource trees, so that later assignment
// places nothing there. The reservations are not busy: a driver owning a
// piece of such a range can still claim it.
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

namespace {

constexpr size_t RESERVATION_NAME_SIZE = 16;

constinit const struct pnp_device_id pnp_dev_table[] = {
	{"PNP0c02", 0},
	{"PNP0c01", 0},
	{"", 0},
};

// The name stays with the reservation for as long as it exists.
void reserve_range(struct pnp_dev *dev, struct resource *r, bool port)
{
	auto *regionid = static_cast<char *>(kmalloc(RESERVATION_NAME_SIZE, GFP_KERNEL));
	if (!regionid)
		return;
	snprintf(regionid, RESERVATION_NAME_SIZE, "pnp %s", dev_name(&dev->dev));
	struct resource *res = __request_region(port ? &ioport_resource : &iomem_resource, r->start,
						r->end - r->start + 1, regionid, 0);
	if (res)
		res->flags &= ~RESF_BUSY;
	else
		kfree(regionid);
	dev_info(&dev->dev, "%pR %s reserved\n", r, res ? "has been" : "could not be");
}

void reserve_resources_of_dev(struct pnp_dev *dev)
{
	struct resource *res;
	for (unsigned int i = 0; (res = pnp_get_resource(dev, RESF_IO, i)); i++) {
		if (res->flags & RESF_DISABLED)
			continue;
		// Below 0x100 are the standard PC devices, reserved elsewhere.
		if (res->start < 0x100)
			continue;
		if (res->end < res->start)
			continue;
		reserve_range(dev, res, true);
	}
	for (unsigned int i = 0; (res = pnp_get_resource(dev, RESF_MEM, i)); i++) {
		if (res->flags & RESF_DISABLED)
			continue;
		reserve_range(dev, res, false);
	}
}

int system_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *)
{
	reserve_resources_of_dev(dev);
	return 0;
}

} // namespace

extern "C" {
struct pnp_driver system_pnp_driver = {
	.name = "system",
	.id_table = pnp_dev_table,
	.flags = PNP_DRIVER_KEEP_RESOURCES,
	.probe = system_pnp_probe,
	.remove = nullptr,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {},
};
}

namespace {

// At the "fs" level and linked before the ACPI protocol, so that the
// driver binds as each device is added.
int __init pnp_system_init()
{
	return pnp_register_driver(&system_pnp_driver);
}

} // namespace

fs_initcall(pnp_system_init);
