// The keyboard controller's PnP detection against devices of the tests'
// own protocol: what it reports and takes, and the ports it refuses. The
// devices describe the default ports and lines, so the running controller
// is left as it was.
#include <varno/i8042.h>
#include <varno/ktest.h>
#include <varno/ktest_pnp.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

struct pnp_dev *controller_part(PnpTestProtocol &protocol, const char *id, const char *name, unsigned int data,
				unsigned int command, int irq)
{
	struct pnp_dev *dev = protocol.alloc_active(id, name);
	if (!dev)
		return nullptr;
	if (data)
		pnp_add_io_resource(dev, data, data, 0);
	if (command)
		pnp_add_io_resource(dev, command, command, 0);
	pnp_add_irq_resource(dev, irq, 0);
	return dev;
}

} // namespace

KTEST(i8042_pnp, both_parts_found_are_reported_and_trusted)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *kbd = controller_part(protocol, "PNP0303", "KBD", 0x60, 0x64, 1);
	struct pnp_dev *aux = controller_part(protocol, "PNP0F13", "MOU", 0, 0, 12);
	KT_ASSERT(kbd && aux);
	KT_ASSERT_EQ(pnp_add_device(kbd), 0);
	KT_ASSERT_EQ(pnp_add_device(aux), 0);
	const int before = ktest_log_count("i8042: PNP: PS/2 Controller [PNP0303:KBD,PNP0f13:MOU] at 0x60,0x64 irq 1,12");
	KT_EXPECT(i8042_pnp_init());
	KT_EXPECT_EQ(ktest_log_count("i8042: PNP: PS/2 Controller [PNP0303:KBD,PNP0f13:MOU] at 0x60,0x64 irq 1,12"),
		     before + 1);
	KT_EXPECT(kbd->driver != nullptr);
	KT_EXPECT(aux->driver != nullptr);
	i8042_pnp_exit();
	KT_EXPECT(kbd->driver == nullptr);
	KT_EXPECT(aux->driver == nullptr);
}

KTEST(i8042_pnp, port_beside_the_default_is_replaced_by_it)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *kbd = controller_part(protocol, "PNP0303", "", 0x62, 0x64, 1);
	struct pnp_dev *aux = controller_part(protocol, "PNP0F13", "", 0, 0, 12);
	KT_ASSERT(kbd && aux);
	KT_ASSERT_EQ(pnp_add_device(kbd), 0);
	KT_ASSERT_EQ(pnp_add_device(aux), 0);
	const char *warning = "i8042: PNP: PS/2 controller has invalid data port 0x62; using default 0x60";
	const int before = ktest_log_count(warning);
	KT_EXPECT(!i8042_pnp_init());
	KT_EXPECT_EQ(ktest_log_count(warning), before + 1);
	KT_EXPECT(ktest_log_count("i8042: PNP: PS/2 Controller [PNP0303,PNP0f13] at 0x62,0x64 irq 1,12") >= 1);
	i8042_pnp_exit();
}

KTEST(i8042_pnp, no_device_keeps_the_defaults_and_unregisters_the_drivers)
{
	const int before = ktest_log_count("i8042: PNP: No PS/2 controller found. Probing ports directly.");
	KT_EXPECT(!i8042_pnp_init());
	KT_EXPECT_EQ(ktest_log_count("i8042: PNP: No PS/2 controller found. Probing ports directly."), before + 1);
	KT_EXPECT(driver_find("i8042 kbd", &pnp_bus_type) == nullptr);
	KT_EXPECT(driver_find("i8042 aux", &pnp_bus_type) == nullptr);
}
