// The PCIe port services on QEMU's q35 machine with a root port and an
// e1000e endpoint behind it: the port driver binds and creates its
// service devices, service drivers match by service and port type, the
// PME service marks the devices below and is silenced by suspend, the AER
// service's error sources (fed to its ring, since QEMU's status registers
// cannot be set by software) run the recovery steps through a test
// driver's handlers in order, firmware records and the firmware-first
// decision from a test HEST; and ASPM's link record and policy switch.
#include <acpi/acnamesp.h>
#include <acpi/acpi_bus.h>
#include <acpi/apei.h>
#include <varno/acpi.h>
#include <trace/events/aer.h>
#include <varno/errno.h>
#include <varno/ftrace_event.h>
#include <varno/ktest.h>
#include <varno/ktest_trace_event.h>
#include <varno/moduleparam.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/pci_aspm.h>
#include <varno/pcie_port.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/workqueue.h>

#include "aer/aerdrv.h"
#include "aspm.h"
#include "aspm_rules.h"
#include "portdrv_rules.h"

namespace {

constexpr u16 E1000E_VENDOR = 0x8086;
constexpr u16 E1000E_DEVICE = 0x10d3;

// The first root port, with a reference; null when the machine has none.
struct pci_dev *find_root_port()
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (dev->pcie_cap && pcie_port_type(dev) == PCI_EXP_TYPE_ROOT_PORT && dev->subordinate)
			return dev;
	return nullptr;
}

struct pci_dev *find_endpoint() { return pci_get_device(E1000E_VENDOR, E1000E_DEVICE, nullptr); }

// The port's service device for `service`, with a reference; null if none.
struct pcie_device *find_service(struct pci_dev *port, u32 service)
{
	struct finder {
		u32 service;
		struct device *found;
	} f = {service, nullptr};
	device_for_each_child(&port->dev, &f, [](struct device *d, void *data) {
		auto *f = static_cast<finder *>(data);
		if (d->bus != &pcie_port_bus_type || pcie_device_of(d)->service != f->service)
			return 0;
		f->found = get_device(d);
		return 1;
	});
	return f.found ? pcie_device_of(f.found) : nullptr;
}

int count_services(struct pci_dev *port)
{
	int n = 0;
	device_for_each_child(&port->dev, &n, [](struct device *d, void *data) {
		if (d->bus == &pcie_port_bus_type)
			++*static_cast<int *>(data);
		return 0;
	});
	return n;
}

// A reference dropped at the end of the scope.
struct DevRef {
	struct pci_dev *dev;
	~DevRef() { pci_dev_put(dev); }
};
struct ServiceRef {
	struct pcie_device *srv;
	~ServiceRef()
	{
		if (srv)
			put_device(&srv->device);
	}
};

} // namespace

KTEST(pcie_port, port_driver_binds_and_registers_services)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port (boot with q35 and a pcie-root-port)");
	KT_ASSERT(port.dev->dev.driver != nullptr);
	KT_EXPECT_STREQ(port.dev->dev.driver->name, "pcieport");

	const struct {
		u32 service;
		const char *suffix;
		const char *driver; // null: no driver takes it in this boot
	} cases[] = {
		{PCIE_PORT_SERVICE_PME, ":pcie01", "pcie_pme"},
		{PCIE_PORT_SERVICE_AER, ":pcie02", "aer"},
		{PCIE_PORT_SERVICE_HP, ":pcie04", nullptr},
	};
	int irq = -1;
	for (const auto &c : cases) {
		if (c.service == PCIE_PORT_SERVICE_AER && !pci_aer_available())
			continue;
		ServiceRef srv{find_service(port.dev, c.service)};
		KT_ASSERT(srv.srv != nullptr);
		const char *name = dev_name(&srv.srv->device);
		KT_EXPECT(strstr(name, dev_name(&port.dev->dev)) == name);
		KT_EXPECT_STREQ(name + strlen(dev_name(&port.dev->dev)), c.suffix);
		KT_EXPECT(srv.srv->port == port.dev);
		KT_EXPECT(srv.srv->device.parent == &port.dev->dev);
		if (c.driver) {
			KT_ASSERT(srv.srv->device.driver != nullptr);
			KT_EXPECT_STREQ(srv.srv->device.driver->name, c.driver);
		} else {
			KT_EXPECT(srv.srv->device.driver == nullptr);
		}
		// MSI or INTx: one interrupt shared by every service.
		KT_EXPECT(srv.srv->irq > 0);
		if (irq < 0)
			irq = srv.srv->irq;
		KT_EXPECT_EQ(srv.srv->irq, irq);
	}
}

namespace {

constinit int probed, removed;
constinit bool probed_hp; // the first root port's hot-plug service was probed

struct pcie_device *watched;

int hp_probe(struct pcie_device *dev)
{
	probed++;
	if (dev == watched)
		probed_hp = true;
	return 0;
}
void hp_remove(struct pcie_device *) { removed++; }

// How many hot-plug service devices sit on ports a driver of `port_type`
// serves.
int hp_services_for(int port_type)
{
	int n = 0;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (!dev->pcie_cap || (port_type != PCIE_PORT_TYPE_ANY && pcie_port_type(dev) != port_type))
			continue;
		if (struct pcie_device *srv = find_service(dev, PCIE_PORT_SERVICE_HP)) {
			n++;
			put_device(&srv->device);
		}
	}
	return n;
}

} // namespace

KTEST(pcie_port, service_drivers_match_by_service_and_port_type)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port");
	ServiceRef hp{find_service(port.dev, PCIE_PORT_SERVICE_HP)};
	if (!hp.srv)
		KT_SKIP("the root port has no hot-plug slot");
	watched = hp.srv;
	const struct {
		int port_type;
		bool binds_root;
	} cases[] = {
		{PCI_EXP_TYPE_DOWNSTREAM, false},
		{PCI_EXP_TYPE_ROOT_PORT, true},
		{PCIE_PORT_TYPE_ANY, true},
	};
	for (const auto &c : cases) {
		struct pcie_port_service_driver drv = {};
		drv.name = "pcie_hp_ktest";
		drv.probe = hp_probe;
		drv.remove = hp_remove;
		drv.port_type = c.port_type;
		drv.service = PCIE_PORT_SERVICE_HP;
		probed = removed = 0;
		probed_hp = false;
		const int expected = hp_services_for(c.port_type);
		KT_ASSERT_EQ(pcie_port_service_register(&drv), 0);
		KT_EXPECT_EQ(probed, expected);
		KT_EXPECT_EQ(probed_hp, c.binds_root);
		pcie_port_service_unregister(&drv);
		KT_EXPECT_EQ(removed, expected);
		KT_EXPECT(hp.srv->device.driver == nullptr);
	}
	watched = nullptr;
}

KTEST(pcie_port, error_handlers_merge_the_services_votes)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port");
	if (!pci_aer_available())
		KT_SKIP("AER is off");
	// The AER service votes "can recover"; its resume clears the status.
	KT_EXPECT_EQ(pcie_portdrv_error_detected(port.dev, pci_channel_io_normal), portdrv_rules::PCI_ERS_RESULT_CAN_RECOVER);
	KT_EXPECT_EQ(pcie_portdrv_mmio_enabled(port.dev), portdrv_rules::PCI_ERS_RESULT_RECOVERED);
	KT_EXPECT_EQ(pcie_portdrv_slot_reset(port.dev), portdrv_rules::PCI_ERS_RESULT_RECOVERED);
	pcie_portdrv_err_resume(port.dev);
	// A frozen channel restores the port's saved header and enables it.
	u16 cmd_before = 0, cmd_after = 0;
	pci_read_config_word(port.dev, PCI_COMMAND, &cmd_before);
	port.dev->error_state = pci_channel_io_frozen;
	KT_EXPECT_EQ(pcie_portdrv_slot_reset(port.dev), portdrv_rules::PCI_ERS_RESULT_RECOVERED);
	port.dev->error_state = pci_channel_io_normal;
	pci_read_config_word(port.dev, PCI_COMMAND, &cmd_after);
	KT_EXPECT(cmd_after & PCI_COMMAND_MASTER);
	KT_EXPECT_EQ(cmd_after & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO), cmd_before & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO));
}

KTEST(pcie_port, pme_service_marks_devices_and_suspend_silences_it)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port");
	ServiceRef pme{find_service(port.dev, PCIE_PORT_SERVICE_PME)};
	KT_ASSERT(pme.srv != nullptr);
	KT_ASSERT(pme.srv->device.driver != nullptr);
	KT_EXPECT(port.dev->pme_interrupt);
	DevRef ep{find_endpoint()};
	if (ep.dev) {
		KT_EXPECT(ep.dev->pme_interrupt);
		KT_EXPECT(ep.dev->dev.power.run_wake);
	}
	auto rtctl = [&] {
		u16 v = 0;
		pcie_capability_read_word(port.dev, PCI_EXP_RTCTL, &v);
		return v;
	};
	// QEMU's root port may not implement the enable bit: what the probe
	// left there is what resume must leave there again.
	const u16 armed = rtctl() & PCI_EXP_RTCTL_PMEIE;
	struct pcie_port_service_driver *drv = service_driver_of(pme.srv->device.driver);
	KT_ASSERT_EQ(drv->suspend(pme.srv), 0);
	KT_EXPECT(!(rtctl() & PCI_EXP_RTCTL_PMEIE));
	// The root status's PME bit is cleared on the way, not set.
	u32 rtsta = 0;
	pcie_capability_read_dword(port.dev, PCI_EXP_RTSTA, &rtsta);
	KT_EXPECT(!(rtsta & PCI_EXP_RTSTA_PME));
	KT_ASSERT_EQ(drv->resume(pme.srv), 0);
	KT_EXPECT_EQ(rtctl() & PCI_EXP_RTCTL_PMEIE, armed);
}

// ---- AER -----------------------------------------------------------------------

namespace {

enum class Step { detected, mmio, slot, resume };

struct recorded {
	Step step;
	pci_channel_state_t state;
};

constinit recorded calls[8];
constinit int ncalls;
// What the test driver answers.
constinit pci_ers_result_t answer_detected, answer_mmio, answer_slot;

void record(Step s, pci_channel_state_t state = pci_channel_io_normal)
{
	if (ncalls < 8)
		calls[ncalls++] = {s, state};
}

pci_ers_result_t ktest_error_detected(struct pci_dev *, pci_channel_state_t state)
{
	record(Step::detected, state);
	return answer_detected;
}
pci_ers_result_t ktest_mmio_enabled(struct pci_dev *)
{
	record(Step::mmio);
	return answer_mmio;
}
pci_ers_result_t ktest_slot_reset(struct pci_dev *)
{
	record(Step::slot);
	return answer_slot;
}
void ktest_resume(struct pci_dev *) { record(Step::resume); }

constexpr struct pci_error_handlers ktest_handlers = {
	ktest_error_detected, ktest_mmio_enabled, nullptr, ktest_slot_reset, nullptr, ktest_resume,
};
// Handlers without error_detected: the driver is not AER-aware.
constexpr struct pci_error_handlers partial_handlers = {
	nullptr, ktest_mmio_enabled, nullptr, ktest_slot_reset, nullptr, ktest_resume,
};

constinit const struct pci_device_id ktest_ids[] = {
	PCI_DEVICE_DATA(E1000E_VENDOR, E1000E_DEVICE, 0),
	PCI_DEVICE_ID_END(),
};

int ktest_probe(struct pci_dev *, const struct pci_device_id *) { return 0; }
void ktest_remove(struct pci_dev *) {}

// Binds a test driver with `handlers` to the endpoint for its scope.
struct BoundDriver {
	struct pci_driver drv = {};
	bool ok = false;
	BoundDriver(struct pci_dev *dev, const struct pci_error_handlers *handlers)
	{
		drv.name = "pcie_aer_ktest";
		drv.id_table = ktest_ids;
		drv.probe = ktest_probe;
		drv.remove = ktest_remove;
		drv.err_handler = handlers;
		ok = !pci_register_driver(&drv) && dev->driver == &drv;
	}
	~BoundDriver() { pci_unregister_driver(&drv); }
};

struct aer_rpc *aer_context(struct pcie_device *srv) { return static_cast<struct aer_rpc *>(pcie_service_data(srv)); }

u32 requester_id(struct pci_dev *dev) { return (static_cast<u32>(dev->bus->number) << 8) | dev->devfn; }

} // namespace

KTEST(pcie_port, fatal_error_runs_recovery_steps_in_order)
{
	DevRef port{find_root_port()};
	DevRef ep{find_endpoint()};
	if (!port.dev || !ep.dev)
		KT_SKIP("needs a root port with an e1000e behind it");
	if (!pci_aer_available())
		KT_SKIP("AER is off");
	ServiceRef aer{find_service(port.dev, PCIE_PORT_SERVICE_AER)};
	KT_ASSERT(aer.srv != nullptr);
	struct aer_rpc *rpc = aer_context(aer.srv);
	KT_ASSERT(rpc != nullptr);
	BoundDriver bound(ep.dev, &ktest_handlers);
	KT_ASSERT(bound.ok);

	namespace pr = portdrv_rules;
	const struct {
		pci_ers_result_t detected, mmio, slot;
		int n;
		Step steps[4];
	} cases[] = {
		// A frozen channel: link reset, then the slot reset the driver asked for.
		{pr::PCI_ERS_RESULT_NEED_RESET, pr::PCI_ERS_RESULT_NONE, pr::PCI_ERS_RESULT_RECOVERED, 3,
		 {Step::detected, Step::slot, Step::resume}},
		// The driver can recover: mmio_enabled, then resume.
		{pr::PCI_ERS_RESULT_CAN_RECOVER, pr::PCI_ERS_RESULT_RECOVERED, pr::PCI_ERS_RESULT_NONE, 3,
		 {Step::detected, Step::mmio, Step::resume}},
		// mmio_enabled asks for a reset.
		{pr::PCI_ERS_RESULT_CAN_RECOVER, pr::PCI_ERS_RESULT_NEED_RESET, pr::PCI_ERS_RESULT_RECOVERED, 4,
		 {Step::detected, Step::mmio, Step::slot, Step::resume}},
		// A disconnect ends it before any further step.
		{pr::PCI_ERS_RESULT_DISCONNECT, pr::PCI_ERS_RESULT_NONE, pr::PCI_ERS_RESULT_NONE, 1, {Step::detected}},
	};
	for (const auto &c : cases) {
		answer_detected = c.detected;
		answer_mmio = c.mmio;
		answer_slot = c.slot;
		ncalls = 0;
		KT_ASSERT_EQ(aer_store_source(rpc, PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_FATAL_RCV, requester_id(ep.dev) << 16), 1);
		flush_work(&rpc->dpc_handler);
		KT_ASSERT_EQ(ncalls, c.n);
		for (int i = 0; i < c.n; i++)
			KT_EXPECT(calls[i].step == c.steps[i]);
		KT_EXPECT_EQ(calls[0].state, pci_channel_io_frozen);
		KT_EXPECT_EQ(ep.dev->error_state, c.n > 1 ? pci_channel_io_normal : pci_channel_io_frozen);
		ep.dev->error_state = pci_channel_io_normal;
	}
}

KTEST(pcie_port, fatal_error_below_a_switch_resets_the_downstream_ports_bus)
{
	// The e1000e behind the switch's downstream port, whose AER service (if
	// the port has one) has no driver: the AER driver serves root ports
	// only, so the link reset falls back to the port's secondary bus.
	struct pci_dev *found = nullptr;
	while ((found = pci_get_device(E1000E_VENDOR, E1000E_DEVICE, found)))
		if (found->bus->self && pcie_port_type(found->bus->self) == PCI_EXP_TYPE_DOWNSTREAM)
			break;
	DevRef ep{found};
	if (!ep.dev)
		KT_SKIP("needs an e1000e behind a switch's downstream port");
	ServiceRef port_aer{find_service(ep.dev->bus->self, PCIE_PORT_SERVICE_AER)};
	KT_ASSERT(!port_aer.srv || !port_aer.srv->device.driver);
	BoundDriver bound(ep.dev, &ktest_handlers);
	KT_ASSERT(bound.ok);
	answer_detected = portdrv_rules::PCI_ERS_RESULT_CAN_RECOVER;
	answer_mmio = portdrv_rules::PCI_ERS_RESULT_RECOVERED;
	ncalls = 0;
	// The reset clears the endpoint's command register: set a bit to see it go.
	pci_save_state(ep.dev);
	u16 cmd = 0;
	pci_read_config_word(ep.dev, PCI_COMMAND, &cmd);
	pci_write_config_word(ep.dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
	do_recovery(ep.dev, AER_FATAL);
	u16 after = 0;
	pci_read_config_word(ep.dev, PCI_COMMAND, &after);
	pci_restore_state(ep.dev);
	KT_EXPECT(!(after & PCI_COMMAND_MEMORY));
	KT_ASSERT_EQ(ncalls, 3);
	KT_EXPECT(calls[0].step == Step::detected);
	KT_EXPECT_EQ(calls[0].state, pci_channel_io_frozen);
	KT_EXPECT(calls[1].step == Step::mmio);
	KT_EXPECT(calls[2].step == Step::resume);
	KT_EXPECT_EQ(ep.dev->error_state, pci_channel_io_normal);
}

KTEST(pcie_port, driver_without_error_detected_fails_recovery)
{
	DevRef ep{find_endpoint()};
	if (!ep.dev)
		KT_SKIP("needs an e1000e");
	BoundDriver bound(ep.dev, &partial_handlers);
	KT_ASSERT(bound.ok);
	ncalls = 0;
	do_recovery(ep.dev, AER_NONFATAL);
	// No AER-aware driver: no mmio_enabled, slot_reset or resume.
	KT_EXPECT_EQ(ncalls, 0);
	KT_EXPECT_EQ(ep.dev->error_state, pci_channel_io_normal);
}

KTEST(pcie_port, full_source_ring_drops_the_new_error)
{
	auto *rpc = static_cast<struct aer_rpc *>(kzalloc(sizeof(struct aer_rpc), GFP_KERNEL));
	KT_ASSERT(rpc != nullptr);
	spin_lock_init(&rpc->e_lock);
	// A pass that does nothing, so the ring stays as stored.
	INIT_WORK(&rpc->dpc_handler, [](struct work_struct *) {});
	int stored = 0;
	for (int i = 0; i < 100; i++)
		stored += aer_store_source(rpc, PCI_ERR_ROOT_COR_RCV, static_cast<u32>(i));
	KT_EXPECT_EQ(stored, 99);
	KT_EXPECT_EQ(rpc->e_sources[98].id, 98u);
	// Once one is taken, the next is stored again.
	rpc->cons_idx = 1;
	KT_EXPECT_EQ(aer_store_source(rpc, PCI_ERR_ROOT_COR_RCV, 1234), 1);
	KT_EXPECT_EQ(rpc->e_sources[99].id, 1234u);
	KT_EXPECT_EQ(rpc->prod_idx, 0);
	flush_work(&rpc->dpc_handler);
	kfree(rpc);
}

namespace {

// Fires `fire` and copies the first "aer_event" record into `out`.
template <typename Fire>
size_t aer_record_of(KtestEnabledEvent &event, Fire fire, u8 *out, size_t room)
{
	return ktest_record_of(event.type(), fire, [](const u8 *) { return true; }, out, room);
}

u32 word_at(const u8 *rec, size_t offset)
{
	u32 w;
	memcpy(&w, rec + offset, sizeof(w));
	return w;
}

} // namespace

KTEST(pcie_port, error_print_emits_aer_event_with_unmasked_status)
{
	DevRef ep{find_endpoint()};
	if (!ep.dev)
		KT_SKIP("needs an e1000e");
	KtestEnabledEvent enabled("aer", "aer_event");
	KT_ASSERT(enabled.ok());
	struct {
		unsigned int severity;
		u32 status, mask;
	} cases[] = {
		{AER_CORRECTABLE, 0x1041, 0x1000},
		{AER_NONFATAL, 0x4000, 0},
		{AER_FATAL, 0, 0}, // registers not read: "Unaccessible"
	};
	for (const auto &c : cases) {
		struct aer_err_info info = {};
		info.severity = c.severity;
		info.status = c.status;
		info.mask = c.mask;
		info.id = requester_id(ep.dev);
		info.error_dev_num = 1;
		u8 rec[96];
		const size_t len = aer_record_of(enabled, [&] { aer_print_error(ep.dev, &info); }, rec, sizeof(rec));
		const char *name = dev_name(&ep.dev->dev);
		KT_ASSERT(len >= 17 + strlen(name) + 1);
		KT_EXPECT_EQ(word_at(rec, 8), trace_data_loc(17, static_cast<u32>(strlen(name) + 1)));
		KT_EXPECT_EQ(word_at(rec, 12), c.status & ~c.mask);
		KT_EXPECT_EQ(rec[16], c.severity);
		KT_EXPECT_STREQ(reinterpret_cast<const char *>(rec + 17), name);
	}
	// A firmware snapshot: the severity converted, the fields the same.
	struct aer_register_snapshot regs = {};
	regs.cor_status = 0x40;
	regs.cor_mask = 0;
	u8 rec[96];
	const size_t len = aer_record_of(enabled, [&] { cper_print_aer(ep.dev, 2, &regs); }, rec, sizeof(rec));
	KT_ASSERT(len >= 18);
	KT_EXPECT_EQ(word_at(rec, 12), 0x40u);
	KT_EXPECT_EQ(rec[16], AER_CORRECTABLE);
}

KTEST(pcie_port, firmware_record_runs_recovery)
{
	DevRef ep{find_endpoint()};
	if (!ep.dev)
		KT_SKIP("needs an e1000e");
	BoundDriver bound(ep.dev, &ktest_handlers);
	KT_ASSERT(bound.ok);
	answer_detected = portdrv_rules::PCI_ERS_RESULT_CAN_RECOVER;
	answer_mmio = portdrv_rules::PCI_ERS_RESULT_RECOVERED;
	ncalls = 0;
	static struct aer_register_snapshot regs = {};
	regs.uncor_status = PCI_ERR_UNC_COMP_TIME;
	// A record for a device that does not exist is dropped with a message.
	aer_recover_queue(0, 0xfe, PCI_DEVFN(31, 7), AER_NONFATAL, &regs);
	aer_recover_queue(pci_domain_nr(ep.dev->bus), ep.dev->bus->number, ep.dev->devfn, AER_NONFATAL, &regs);
	// The work runs on the system queue: wait for it to have run.
	flush_scheduled_work();
	KT_ASSERT_EQ(ncalls, 3);
	KT_EXPECT(calls[0].step == Step::detected);
	KT_EXPECT_EQ(calls[0].state, pci_channel_io_normal);
	KT_EXPECT(calls[1].step == Step::mmio);
	KT_EXPECT(calls[2].step == Step::resume);
}

namespace {

// A HEST with one AER source: its header, the count, then the entry.
struct __attribute__((packed)) test_hest {
	struct acpi_table_hest hest;
	struct acpi_hest_header header;
	struct acpi_hest_aer_common aer; // an endpoint source is 44 bytes
};
static_assert(sizeof(test_hest) == 40 + 44);

} // namespace

KTEST(pcie_port, firmware_first_comes_from_hest)
{
	DevRef ep{find_endpoint()};
	if (!ep.dev)
		KT_SKIP("needs an e1000e");
	if (hest_tab)
		KT_SKIP("the machine has a HEST of its own");
	// Start-up found no HEST and so disabled table parsing: the test's
	// table is parsed with that set aside, and it is put back after.
	struct HestParsing {
		int saved = hest_disable;
		HestParsing() { hest_disable = 0; }
		~HestParsing() { hest_disable = saved; }
	} parsing;
	static struct test_hest table = {};
	table.hest.header.length = sizeof(table);
	table.hest.error_source_count = 1;
	table.header.type = ACPI_HEST_TYPE_AER_ENDPOINT;
	struct {
		u8 flags;
		u32 bus;
		u16 device, function;
		bool any, this_device;
	} cases[] = {
		{ACPI_HEST_GLOBAL | ACPI_HEST_FIRMWARE_FIRST, 0, 0, 0, true, true},
		{ACPI_HEST_GLOBAL, 0, 0, 0, false, false},
		{ACPI_HEST_FIRMWARE_FIRST, ep.dev->bus->number, static_cast<u16>(PCI_SLOT(ep.dev->devfn)),
		 static_cast<u16>(PCI_FUNC(ep.dev->devfn)), true, true},
		{ACPI_HEST_FIRMWARE_FIRST, ep.dev->bus->number, static_cast<u16>(PCI_SLOT(ep.dev->devfn) + 1), 0, true,
		 false},
	};
	for (const auto &c : cases) {
		table.aer.flags = c.flags;
		table.aer.bus = c.bus;
		table.aer.device = c.device;
		table.aer.function = c.function;
		hest_tab = &table.hest;
		aer_firmware_first_reset();
		ep.dev->__aer_firmware_first_valid = 0;
		KT_EXPECT_EQ(aer_acpi_firmware_first(), c.any);
		KT_EXPECT_EQ(pcie_aer_get_firmware_first(ep.dev), c.this_device ? 1 : 0);
		KT_EXPECT_EQ(pci_enable_pcie_error_reporting(ep.dev) == -EIO, c.this_device);
	}
	// An unknown source type fails the walk: nothing is firmware first.
	table.header.type = 4;
	aer_firmware_first_reset();
	ep.dev->__aer_firmware_first_valid = 0;
	KT_EXPECT_EQ(apei_hest_parse([](struct acpi_hest_header *, void *) { return 0; }, nullptr), -EINVAL);
	KT_EXPECT(!aer_acpi_firmware_first());
	KT_EXPECT_EQ(pcie_aer_get_firmware_first(ep.dev), 0);
	hest_tab = nullptr;
	aer_firmware_first_reset();
	ep.dev->__aer_firmware_first_valid = 0;
}

// ---- The firmware's grant ------------------------------------------------------------

namespace {

// A host bridge's ACPI device object, attached to its node as the scan
// would, with a root record whose grant the test sets.
struct RootBridgeObject {
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node sb = {{'_', 'S', 'B', '_'}, &root, nullptr, 0};
	struct acpi_namespace_node pci0 = {{'P', 'C', 'I', '0'}, &sb, nullptr, 0};
	struct acpi_device adev;
	struct acpi_hardware_id hid;
	char id[8] = "PNP0A08";
	struct acpi_pci_root record = {};
	RootBridgeObject()
	{
		memset(&adev, 0, sizeof(adev));
		adev.handle = &pci0;
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.physical_node_list);
		INIT_LIST_HEAD(&adev.pnp.ids);
		mutex_init(&adev.physical_node_lock);
		device_initialize(&adev.dev);
		adev.dev.release = [](struct device *) {};
		dev_set_name(&adev.dev, "PNP0A08:00");
		hid.id = id;
		list_add_tail(&hid.list, &adev.pnp.ids);
		record.device = &adev;
		adev.driver_data = &record;
		acpi_ns_publish_node(&pci0);
		acpi_attach_data(&pci0, acpi_bus_data_handler, &adev);
	}
	~RootBridgeObject()
	{
		acpi_detach_data(&pci0, acpi_bus_data_handler);
		acpi_ns_withdraw_node(&pci0);
		put_device(&adev.dev);
	}
};

} // namespace

KTEST(pcie_port, firmware_grant_decides_the_services)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port");
	struct pci_bus *bus = port.dev->bus;
	while (bus->parent)
		bus = bus->parent;
	KT_ASSERT(bus->bridge != nullptr);
	void *const companion = bus->bridge->acpi_node;
	const int pci_disabled = acpi_pci_disabled;
	acpi_pci_disabled = 0;
	RootBridgeObject object;
	const int all = static_cast<int>(PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_AER | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC);
	// No companion: no handle to ask.
	bus->bridge->acpi_node = nullptr;
	int mask = all;
	KT_EXPECT_EQ(pcie_port_acpi_setup(port.dev, &mask), -EINVAL);
	bus->bridge->acpi_node = &object.adev;
	const struct {
		u32 control;
		u32 services;
	} cases[] = {
		{0x1d, PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_AER | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC},
		{0x04, PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_VC},
		{0x09, PCIE_PORT_SERVICE_AER | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC},
		{0x10, PCIE_PORT_SERVICE_VC},
	};
	for (const auto &c : cases) {
		object.record.osc_control_set = c.control;
		mask = all;
		KT_EXPECT_EQ(pcie_port_acpi_setup(port.dev, &mask), 0);
		KT_EXPECT_EQ(static_cast<u32>(mask), c.services);
	}
	// A bridge the root scan did not attach has no record.
	object.adev.driver_data = nullptr;
	KT_EXPECT_EQ(pcie_port_acpi_setup(port.dev, &mask), -ENODEV);
	// Without ACPI PCI handling the mask stays.
	acpi_pci_disabled = 1;
	mask = all;
	KT_EXPECT_EQ(pcie_port_acpi_setup(port.dev, &mask), 0);
	KT_EXPECT_EQ(mask, all);
	acpi_pci_disabled = pci_disabled;
	bus->bridge->acpi_node = companion;
}

// ---- Without services ------------------------------------------------------------

KTEST(pcie_port_no_services, port_is_bound_without_service_devices)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port");
	KT_ASSERT(port.dev->dev.driver != nullptr);
	KT_EXPECT_STREQ(port.dev->dev.driver->name, "pcieport");
	// The port carries no service the root bridge was not granted: none
	// when the bridge asked for nothing (without MSI) or was refused.
	int granted = static_cast<int>((1u << PCIE_PORT_SERVICE_COUNT) - 1);
	if (pcie_port_acpi_setup(port.dev, &granted))
		granted = 0;
	u32 carried = 0;
	device_for_each_child(&port.dev->dev, &carried, [](struct device *d, void *data) {
		if (d->bus == &pcie_port_bus_type)
			*static_cast<u32 *>(data) |= pcie_device_of(d)->service;
		return 0;
	});
	KT_EXPECT_EQ(carried & ~static_cast<u32>(granted), 0u);
	if (!granted)
		KT_EXPECT_EQ(count_services(port.dev), 0);
	struct pcie_port_service_driver drv = {};
	drv.name = "pcie_compat_ktest";
	drv.port_type = PCIE_PORT_TYPE_ANY;
	drv.service = PCIE_PORT_SERVICE_HP;
	if (pcie_ports_disabled) {
		KT_EXPECT_EQ(pcie_port_service_register(&drv), -ENODEV);
	} else {
		// "auto" without a firmware grant: services may register, no
		// port carries any.
		KT_EXPECT_EQ(pcie_port_service_register(&drv), 0);
		pcie_port_service_unregister(&drv);
	}
}

KTEST(pcie_port_nomsi, services_use_the_ports_intx_interrupt)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port");
	KT_EXPECT(!port.dev->msi_enabled);
	KT_EXPECT(!port.dev->msix_enabled);
	ServiceRef pme{find_service(port.dev, PCIE_PORT_SERVICE_PME)};
	KT_ASSERT(pme.srv != nullptr);
	KT_EXPECT(pme.srv->irq > 0);
	KT_EXPECT_EQ(static_cast<unsigned int>(pme.srv->irq), port.dev->irq);
}

// ---- ASPM ---------------------------------------------------------------------------

namespace {

// The states a link may have programmed: capable and not forbidden.
u32 allowed(const struct pcie_link_state *link) { return u32(link->aspm_capable) & ~u32(link->aspm_disable); }

const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

} // namespace

KTEST(pcie_aspm, link_record_reads_both_ends)
{
	DevRef port{find_root_port()};
	DevRef ep{find_endpoint()};
	if (!port.dev || !ep.dev)
		KT_SKIP("needs a root port with an e1000e behind it");
	struct pcie_link_state *link = port.dev->link_state;
	KT_ASSERT(link != nullptr);
	KT_EXPECT(link->pdev == port.dev);
	KT_EXPECT(link->root == link);
	KT_EXPECT(link->parent == nullptr);
	u32 up = 0, down = 0;
	pcie_capability_read_dword(port.dev, PCI_EXP_LNKCAP, &up);
	pcie_capability_read_dword(ep.dev, PCI_EXP_LNKCAP, &down);
	const u32 both = (up & down & PCI_EXP_LNKCAP_ASPMS) >> 10;
	KT_EXPECT_EQ(u32(link->aspm_support), (both & 1 ? aspm_rules::LINK_L0S : 0) | (both & 2 ? aspm_rules::LINK_L1 : 0));
	KT_EXPECT_EQ(link->latency_up.l0s, aspm_rules::l0s_exit_latency_ns((up & PCI_EXP_LNKCAP_L0SEL) >> 12));
	KT_EXPECT_EQ(link->latency_dw.l1, aspm_rules::l1_exit_latency_ns((down & PCI_EXP_LNKCAP_L1EL) >> 15));
	KT_EXPECT_EQ(bool(link->clkpm_capable), !!(down & PCI_EXP_LNKCAP_CLKPM));
	// The default policy keeps what the firmware set.
	KT_EXPECT_EQ(u32(link->aspm_enabled), u32(link->aspm_default) & allowed(link));
}

KTEST(pcie_aspm, policy_parameter_switches_every_link)
{
	DevRef port{find_root_port()};
	if (!port.dev || !port.dev->link_state)
		KT_SKIP("needs a root port with a link record");
	struct pcie_link_state *link = port.dev->link_state;
	const struct kernel_param *kp = find_param("pcie_aspm.policy");
	KT_ASSERT(kp != nullptr);
	KT_EXPECT_EQ(kp->perm, 0644);
	char buf[64];
	KT_ASSERT(kp->ops->get(buf, kp) > 0);
	KT_EXPECT_STREQ(buf, "[default] performance powersave ");

	const struct {
		const char *value;
		int result, policy;
		u32 enabled;
	} cases[] = {
		{"powersave\n", 0, aspm_rules::POLICY_POWERSAVE, allowed(link)},
		{"power", -EINVAL, aspm_rules::POLICY_POWERSAVE, allowed(link)},
		{"performance", 0, aspm_rules::POLICY_PERFORMANCE, 0},
		{"default", 0, aspm_rules::POLICY_DEFAULT, link->aspm_default & allowed(link)},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(kp->ops->set(c.value, kp), c.result);
		KT_EXPECT_EQ(aspm_policy, c.policy);
		KT_EXPECT_EQ(u32(link->aspm_enabled), c.enabled);
	}
	kp->ops->get(buf, kp);
	KT_EXPECT_STREQ(buf, "[default] performance powersave ");
}

KTEST(pcie_aspm, disabled_states_stay_off_under_every_policy)
{
	DevRef port{find_root_port()};
	DevRef ep{find_endpoint()};
	if (!port.dev || !ep.dev || !port.dev->link_state)
		KT_SKIP("needs a root port with a link record");
	struct pcie_link_state *link = port.dev->link_state;
	const u32 saved_disable = link->aspm_disable;
	const bool saved_clkpm = link->clkpm_capable;
	const struct kernel_param *kp = find_param("pcie_aspm.policy");
	KT_ASSERT(kp != nullptr);
	// Asked through the endpoint: its link is the port's.
	pci_disable_link_state(ep.dev, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_CLKPM);
	KT_EXPECT_EQ(u32(link->aspm_disable) & aspm_rules::LINK_L0S, aspm_rules::LINK_L0S);
	KT_EXPECT(!link->clkpm_capable);
	KT_EXPECT(!link->clkpm_enabled);
	KT_EXPECT_EQ(kp->ops->set("powersave", kp), 0);
	KT_EXPECT_EQ(u32(link->aspm_enabled) & aspm_rules::LINK_L0S, 0u);
	KT_EXPECT(!link->clkpm_enabled);
	u16 lnkctl = 0;
	pcie_capability_read_word(ep.dev, PCI_EXP_LNKCTL, &lnkctl);
	KT_EXPECT_EQ(lnkctl & PCI_EXP_LNKCTL_ASPM_L0S, 0);
	KT_EXPECT_EQ(kp->ops->set("default", kp), 0);
	// Forbidden states stay until the record goes; put the fixture back.
	link->aspm_disable = saved_disable;
	link->clkpm_capable = saved_clkpm;
}

namespace {

// The first port of `type` whose secondary bus holds a device of
// `child_type`, with a reference.
struct pci_dev *find_port_above(int type, int child_type)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (!dev->pcie_cap || pcie_port_type(dev) != type || !dev->subordinate)
			continue;
		struct pci_dev *child;
		list_for_each_entry(child, &dev->subordinate->devices, bus_list)
			if (child->pcie_cap && pcie_port_type(child) == child_type)
				return dev;
	}
	return nullptr;
}

} // namespace

KTEST(pcie_aspm, link_with_a_pci_bridge_below_is_never_programmed)
{
	DevRef port{find_port_above(PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_PCI_BRIDGE)};
	if (!port.dev)
		KT_SKIP("needs a root port with a pcie-pci-bridge behind it");
	struct pcie_link_state *link = port.dev->link_state;
	KT_ASSERT(link != nullptr);
	KT_EXPECT_EQ(u32(link->aspm_disable), aspm_rules::LINK_ALL_STATES);
	const struct kernel_param *kp = find_param("pcie_aspm.policy");
	KT_ASSERT(kp != nullptr);
	u16 before = 0, after = 0;
	pcie_capability_read_word(port.dev, PCI_EXP_LNKCTL, &before);
	KT_EXPECT_EQ(kp->ops->set("powersave", kp), 0);
	pcie_capability_read_word(port.dev, PCI_EXP_LNKCTL, &after);
	KT_EXPECT_EQ(after & PCI_EXP_LNKCTL_ASPMC, before & PCI_EXP_LNKCTL_ASPMC);
	KT_EXPECT_EQ(kp->ops->set("default", kp), 0);
}

KTEST(pcie_aspm, switch_links_hang_below_the_root_link)
{
	DevRef down{find_port_above(PCI_EXP_TYPE_DOWNSTREAM, PCI_EXP_TYPE_ENDPOINT)};
	if (!down.dev)
		KT_SKIP("needs a switch with an endpoint below a downstream port");
	struct pci_dev *upstream = down.dev->bus->self;
	KT_ASSERT(upstream != nullptr);
	struct pci_dev *root = upstream->bus->self;
	KT_ASSERT(root != nullptr);
	struct pcie_link_state *link = down.dev->link_state;
	KT_ASSERT(link != nullptr);
	KT_ASSERT(root->link_state != nullptr);
	KT_EXPECT(link->parent == root->link_state);
	KT_EXPECT(link->root == root->link_state);
	KT_EXPECT(upstream->link_state == nullptr);
	// The switch's ports carry their own services: a downstream port's
	// hot-plug service is "pcie24", an upstream port's AER would be 0x12.
	ServiceRef hp{find_service(down.dev, PCIE_PORT_SERVICE_HP)};
	if (hp.srv) {
		const char *name = dev_name(&hp.srv->device);
		KT_EXPECT_STREQ(name + strlen(dev_name(&down.dev->dev)), ":pcie24");
	}
	KT_EXPECT(upstream->dev.driver != nullptr);
}

KTEST(pcie_aspm_off, no_records_and_no_policy_change)
{
	DevRef port{find_root_port()};
	if (!port.dev)
		KT_SKIP("no PCIe root port");
	KT_EXPECT(port.dev->link_state == nullptr);
	KT_EXPECT(!pcie_aspm_support_enabled());
	const struct kernel_param *kp = find_param("pcie_aspm.policy");
	KT_ASSERT(kp != nullptr);
	KT_EXPECT_EQ(kp->ops->set("powersave", kp), -EPERM);
	// Without a record both calls do nothing.
	DevRef ep{find_endpoint()};
	if (ep.dev)
		pci_disable_link_state(ep.dev, PCIE_LINK_STATE_L1);
	pcie_clear_aspm(port.dev->subordinate);
	KT_EXPECT(port.dev->link_state == nullptr);
}

// Run by name only: taking ASPM control away cannot be undone in a boot.
KTEST_MANUAL(pcie_aspm_no_control, disable_warns_while_clear_still_forbids)
{
	DevRef port{find_root_port()};
	DevRef ep{find_endpoint()};
	if (!port.dev || !ep.dev || !port.dev->link_state)
		KT_SKIP("needs a root port with an e1000e and a link record");
	struct pcie_link_state *link = port.dev->link_state;
	const u32 before = link->aspm_disable;
	KT_ASSERT(before != aspm_rules::LINK_ALL_STATES);
	// The firmware keeps ASPM: the records made at the scan stay.
	pcie_no_aspm();
	constexpr const char *warning = "can't disable ASPM; OS doesn't have ASPM control";
	const int warned = ktest_log_count(warning);
	pci_disable_link_state(ep.dev, PCIE_LINK_STATE_L1);
	KT_EXPECT_EQ(u32(link->aspm_disable), before);
	KT_EXPECT_EQ(ktest_log_count(warning), warned + 1);
	// The platform's own decision still forbids every state (the bus
	// scan calls it with the bus semaphore held).
	{
		ReadSemGuard sem(pci_bus_sem);
		pcie_clear_aspm(port.dev->subordinate);
	}
	KT_EXPECT_EQ(u32(link->aspm_disable), aspm_rules::LINK_ALL_STATES);
	KT_EXPECT(!link->clkpm_capable);
	KT_EXPECT_EQ(u32(link->aspm_enabled), 0u);
	const struct kernel_param *kp = find_param("pcie_aspm.policy");
	KT_ASSERT(kp != nullptr);
	KT_EXPECT_EQ(kp->ops->set("powersave", kp), -EPERM);
}
