// The simulated PMU's uncore PCI functions (see asm/pmu_sim.h): a
// test-and-run layer, not part of this kernel's design. QEMU has none of
// the server uncores' PCI functions nor the client memory controller's
// counters, so with a profile active on a model that has them, the layer
// puts them on buses of their own:
// - Sandy Bridge-EP and Ivy Bridge-EP: per package a bus (0x3f, 0x7f)
//   holding the UBOX, whose node id and node id map name the package, and
//   every box and QPI filter function of the model's id table, one per
//   slot. Each function's configuration space answers its ids and keeps
//   what is written at 0x40 and above; counters move only when driven
//   (pmu_sim_uncore_pci_count_events), when their control has the enable
//   bit set and the box control's freeze bit is clear, wrapping at their
//   width. Every write goes to a log of its own.
// - Sandy Bridge, Ivy Bridge and Haswell clients: the host bridge with the
//   model's id on bus 0xfe, whose registers 0x48 and 0x4c name a window.
//   The window stands in QEMU's own display memory (the last 32 KiB of the
//   standard display's first BAR, RAM behind the device), so the driver
//   maps and reads real memory; pmu_sim_uncore_imc_count_events adds to
//   the two 32-bit counters there. Without a display there is no window
//   and no host bridge.
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/lockdep.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

namespace {

constexpr unsigned int SIM_PACKAGES = 2;
constexpr unsigned int SIM_SERVER_BUS0 = 0x3f;
constexpr unsigned int SIM_SERVER_BUS_STEP = 0x40;
constexpr unsigned int SIM_CLIENT_BUS = 0xfe;
constexpr unsigned int SIM_MAX_FUNCTIONS = 24;
constexpr unsigned int SIM_REGS = 48; // written dwords kept per function
constexpr int SIM_STORE_FROM = 0x40;  // the header below is read-only
constexpr u32 SIM_BOX_CTL = 0xf4;
constexpr u32 SIM_BOX_FREEZE = 1u << 8;
constexpr u32 SIM_CTL_ENABLE = 1u << 22;
constexpr u32 SIM_UBOX_NODEID = 0x40;
constexpr u32 SIM_UBOX_NODE_MAP = 0x54;
constexpr u32 SIM_IMC_BASE_LOW = 0x48;
constexpr u32 SIM_IMC_BASE_HIGH = 0x4c;
constexpr unsigned long SIM_IMC_WINDOW = 0x8000;
constexpr u32 SIM_CLASS_HOST_BRIDGE = 0x060000;
constexpr u32 SIM_CLASS_OTHER_PERIPHERAL = 0x088000;
constexpr u32 SIM_CLASS_DISPLAY_VGA = 0x030000;

// The functions of a server model, the UBOX first.
struct server_model {
	u8 model;
	u16 devices[SIM_MAX_FUNCTIONS]; // 0 ends the list
};

constinit const server_model server_models[] = {
	{45, {0x3ce0, 0x3c46, 0x3cb0, 0x3cb1, 0x3cb4, 0x3cb5, 0x3c41, 0x3c42, 0x3c43, 0x3c44, 0x3c45, 0x3c86, 0x3c96}},
	{62, {0x0e1e, 0x0e30, 0x0e38, 0x0eb4, 0x0eb5, 0x0eb0, 0x0eb1, 0x0ef4, 0x0ef5, 0x0ef0, 0x0ef1, 0x0e39, 0x0e32,
	      0x0e33, 0x0e3a, 0x0e34, 0x0e36, 0x0e37, 0x0e3e, 0x0e86, 0x0e96}},
};

struct client_model {
	u8 model;
	u16 device;
};

constinit const client_model client_models[] = {{42, 0x0100}, {58, 0x0154}, {60, 0x0c00}, {69, 0x0c00}};

// Package p's UBOX has node id 7 - p, and field p of every node id map
// holds it: the package is the field's index, not the node id.
constexpr u32 sim_node_id(unsigned int package) { return 7 - package; }
constexpr u32 sim_node_map()
{
	u32 map = 0;
	for (unsigned int i = 0; i < 8; i++)
		map |= (i < SIM_PACKAGES ? sim_node_id(i) : i - SIM_PACKAGES) << (3 * i);
	return map;
}

struct reg_slot {
	u16 offset; // 0: free (offsets below 0x40 are never stored)
	u32 value;
};

struct sim_function {
	u8 bus;
	u8 devfn;
	u16 device;
	u32 class_;
	unsigned int package;
	reg_slot regs[SIM_REGS];
};

constinit DEFINE_RAW_SPINLOCK(sim_lock); // guards functions, the window and the log
constinit sim_function functions[SIM_PACKAGES * SIM_MAX_FUNCTIONS] = {};
constinit unsigned int nr_functions = 0;
constinit u64 window_phys = 0;
constinit void __iomem *window = nullptr;
constinit pmu_sim_pci_write write_log[PMU_SIM_PCI_LOG_SIZE] = {};
constinit u64 log_sequence = 0;

sim_function *find_function_locked(unsigned int bus, unsigned int devfn)
{
	lockdep_assert_held(&sim_lock);
	for (unsigned int i = 0; i < nr_functions; i++)
		if (functions[i].bus == bus && functions[i].devfn == devfn)
			return &functions[i];
	return nullptr;
}

reg_slot *find_reg_locked(sim_function &f, int offset, bool create)
{
	lockdep_assert_held(&sim_lock);
	reg_slot *free = nullptr;
	for (reg_slot &r : f.regs) {
		if (r.offset == offset)
			return &r;
		if (!r.offset && !free)
			free = &r;
	}
	if (!create || !free)
		return nullptr;
	free->offset = static_cast<u16>(offset);
	free->value = 0;
	return free;
}

u32 read_dword_locked(sim_function &f, int offset)
{
	switch (offset) {
	case 0x00:
		return PCI_VENDOR_ID_INTEL | static_cast<u32>(f.device) << 16;
	case 0x08:
		return f.class_ << 8;
	default:
		break;
	}
	if (f.class_ == SIM_CLASS_HOST_BRIDGE && offset == SIM_IMC_BASE_LOW)
		return static_cast<u32>(window_phys);
	if (f.class_ == SIM_CLASS_HOST_BRIDGE && offset == SIM_IMC_BASE_HIGH)
		return static_cast<u32>(window_phys >> 32);
	if (f.class_ != SIM_CLASS_HOST_BRIDGE && f.devfn == 0 && offset == SIM_UBOX_NODEID)
		return sim_node_id(f.package);
	if (f.class_ != SIM_CLASS_HOST_BRIDGE && f.devfn == 0 && offset == SIM_UBOX_NODE_MAP)
		return sim_node_map();
	if (offset < SIM_STORE_FROM)
		return 0;
	const reg_slot *r = find_reg_locked(f, offset, false);
	return r ? r->value : 0;
}

int sim_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	if (where < 0 || where > 4095)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	RawSpinLockIrqSaveGuard guard(sim_lock);
	sim_function *f = find_function_locked(bus->number, devfn);
	if (!f) {
		*val = 0xffffffffu;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	const u32 dword = read_dword_locked(*f, where & ~3);
	const unsigned int shift = 8 * static_cast<unsigned int>(where & 3);
	*val = size == 4 ? dword : (dword >> shift) & ((1u << (8 * size)) - 1);
	return PCIBIOS_SUCCESSFUL;
}

int sim_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (where < 0 || where > 4095)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	RawSpinLockIrqSaveGuard guard(sim_lock);
	sim_function *f = find_function_locked(bus->number, devfn);
	if (!f)
		return PCIBIOS_DEVICE_NOT_FOUND;
	write_log[log_sequence % PMU_SIM_PCI_LOG_SIZE] = {bus->number, devfn, static_cast<u32>(where), val};
	log_sequence++;
	const int offset = where & ~3;
	if (offset < SIM_STORE_FROM)
		return PCIBIOS_SUCCESSFUL;
	reg_slot *r = find_reg_locked(*f, offset, true);
	if (!r)
		return PCIBIOS_SET_FAILED;
	const unsigned int shift = 8 * static_cast<unsigned int>(where & 3);
	const u32 mask = size == 4 ? ~0u : ((1u << (8 * size)) - 1) << shift;
	r->value = (r->value & ~mask) | ((val << shift) & mask);
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops sim_pci_ops = {sim_read, sim_write};
constinit struct pci_sysdata sim_sysdata = {0, -1, nullptr, nullptr};

void add_function(unsigned int bus, unsigned int slot, u16 device, u32 class_, unsigned int package)
{
	RawSpinLockIrqSaveGuard guard(sim_lock);
	if (nr_functions >= sizeof(functions) / sizeof(functions[0]))
		return;
	sim_function &f = functions[nr_functions++];
	f.bus = static_cast<u8>(bus);
	f.devfn = static_cast<u8>(PCI_DEVFN(slot, 0));
	f.device = device;
	f.class_ = class_;
	f.package = package;
}

unsigned int online_packages()
{
	unsigned int packages = 1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const unsigned int p = static_cast<unsigned int>(cpu_data(cpu).phys_proc_id) + 1;
		packages = p > packages ? p : packages;
	}
	return packages < SIM_PACKAGES ? packages : SIM_PACKAGES;
}

void __init add_server(const server_model &m)
{
	const unsigned int packages = online_packages();
	for (unsigned int p = 0; p < packages; p++) {
		const unsigned int bus = SIM_SERVER_BUS0 + SIM_SERVER_BUS_STEP * p;
		for (unsigned int slot = 0; slot < SIM_MAX_FUNCTIONS && m.devices[slot]; slot++)
			add_function(bus, slot, m.devices[slot], SIM_CLASS_OTHER_PERIPHERAL, p);
		pci_scan_bus(static_cast<int>(bus), &sim_pci_ops, &sim_sysdata);
	}
	pr_info("pmu_sim: uncore PCI functions of model %u on %u package(s)\n", m.model, packages);
}

// The window: the last 32 KiB of the standard display's memory BAR.
bool __init find_window()
{
	struct pci_dev *vga = pci_get_class(SIM_CLASS_DISPLAY_VGA, nullptr);
	if (!vga)
		return false;
	const resource_size_t len = pci_resource_len(vga, 0);
	const bool memory = pci_resource_flags(vga, 0) & RESF_MEM;
	const u64 start = pci_resource_start(vga, 0);
	pci_dev_put(vga);
	if (!memory || len < 2 * SIM_IMC_WINDOW)
		return false;
	window_phys = start + len - SIM_IMC_WINDOW;
	window = ioremap_nocache(window_phys, SIM_IMC_WINDOW);
	if (!window)
		return false;
	for (unsigned long off = 0; off < SIM_IMC_WINDOW; off += 4)
		iowrite32(0, static_cast<u8 *>(window) + off);
	return true;
}

void __init add_client(const client_model &m)
{
	if (!find_window()) {
		pr_info("pmu_sim: no display memory to hold the memory controller's window, no host bridge\n");
		return;
	}
	add_function(SIM_CLIENT_BUS, 0, m.device, SIM_CLASS_HOST_BRIDGE, 0);
	pci_scan_bus(SIM_CLIENT_BUS, &sim_pci_ops, &sim_sysdata);
	pr_info("pmu_sim: memory controller host bridge %04x, window at %#llx\n", m.device,
		static_cast<unsigned long long>(window_phys));
}

int __init pmu_sim_uncore_pci_init(void)
{
	if (!pmu_sim_active() || boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 != 6)
		return 0;
	for (const server_model &m : server_models)
		if (m.model == boot_cpu_data.x86_model)
			add_server(m);
	for (const client_model &m : client_models)
		if (m.model == boot_cpu_data.x86_model)
			add_client(m);
	return 0;
}

} // namespace

// After the PCI core's own scan (the end of the "subsys" level), before
// the uncore PMUs start.
fs_initcall(pmu_sim_uncore_pci_init);

extern "C" {

int pmu_sim_uncore_pci_count_events(const struct pci_dev *dev, const struct pmu_sim_uncore_counter *c, u64 n)
{
	if (!dev || c->width == 0 || c->width > 64 || c->counter < SIM_STORE_FROM || c->control < SIM_STORE_FROM ||
	    c->counter > 4088 || c->control > 4092)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(sim_lock);
	sim_function *f = find_function_locked(dev->bus->number, dev->devfn);
	if (!f)
		return -EINVAL;
	const reg_slot *ctl = find_reg_locked(*f, static_cast<int>(c->control), false);
	const reg_slot *box = find_reg_locked(*f, SIM_BOX_CTL, false);
	if (!ctl || !(ctl->value & c->enable) || (box && (box->value & SIM_BOX_FREEZE)))
		return 0;
	reg_slot *low = find_reg_locked(*f, static_cast<int>(c->counter), true);
	reg_slot *high = find_reg_locked(*f, static_cast<int>(c->counter + 4), true);
	if (!low || !high)
		return -ENOSPC;
	const u64 mask = c->width == 64 ? ~0ULL : (1ULL << c->width) - 1;
	const u64 count = ((static_cast<u64>(high->value) << 32 | low->value) + n) & mask;
	low->value = static_cast<u32>(count);
	high->value = static_cast<u32>(count >> 32);
	return 0;
}

int pmu_sim_uncore_imc_count_events(unsigned int offset, u64 n)
{
	if (offset > SIM_IMC_WINDOW - 4 || (offset & 3))
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(sim_lock);
	if (!window)
		return -ENODEV;
	void __iomem *reg = static_cast<u8 *>(window) + offset;
	iowrite32(static_cast<u32>(ioread32(reg) + n), reg);
	return 0;
}

u64 pmu_sim_pci_log_sequence(void)
{
	RawSpinLockIrqSaveGuard guard(sim_lock);
	return log_sequence;
}

bool pmu_sim_pci_log_entry(u64 sequence, struct pmu_sim_pci_write *out)
{
	RawSpinLockIrqSaveGuard guard(sim_lock);
	if (sequence >= log_sequence || log_sequence - sequence > PMU_SIM_PCI_LOG_SIZE)
		return false;
	*out = write_log[sequence % PMU_SIM_PCI_LOG_SIZE];
	return true;
}

} // extern "C"
