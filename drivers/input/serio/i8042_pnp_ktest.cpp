// The keyboard controller's PnP detection against devices of the tests'
// own protocol: what it reports and takes, and the ports it refuses. The
// devices describe the default ports and lines, so the running controller
// is left as it was. Without a controller from the firmware ("pnpacpi=off")
// the detection finds nothing of its own.
#include <varno/device.h>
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

// When the firmware describes the machine's own controller, the boot's
// detection keeps its drivers bound to those devices: they are set aside
// for the test (the test's devices then come after them) and registered
// again at its end. Declared before the test's protocol, so that its
// devices are gone when the drivers come back.
class BootDetectionSetAside {
public:
	BootDetectionSetAside() : live_(driver_find("i8042 kbd", &pnp_bus_type) || driver_find("i8042 aux", &pnp_bus_type))
	{
		if (live_)
			i8042_pnp_exit();
	}
	~BootDetectionSetAside()
	{
		if (live_)
			i8042_pnp_init();
	}
	BootDetectionSetAside(const BootDetectionSetAside &) = delete;
	BootDetectionSetAside &operator=(const BootDetectionSetAside &) = delete;
	bool live() const { return live_; }

private:
	bool live_;
};

} // namespace

KTEST(i8042_pnp, both_parts_found_are_reported_and_trusted)
{
	BootDetectionSetAside aside;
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
	BootDetectionSetAside aside;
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
	BootDetectionSetAside aside;
	if (aside.live())
		KT_SKIP("the firmware describes the machine's own controller");
	const int before = ktest_log_count("i8042: PNP: No PS/2 controller found. Probing ports directly.");
	KT_EXPECT(!i8042_pnp_init());
	KT_EXPECT_EQ(ktest_log_count("i8042: PNP: No PS/2 controller found. Probing ports directly."), before + 1);
	KT_EXPECT(driver_find("i8042 kbd", &pnp_bus_type) == nullptr);
	KT_EXPECT(driver_find("i8042 aux", &pnp_bus_type) == nullptr);
}
