// SR-IOV over a stand-in PCI Express endpoint on a root bus of its own
// (domain 0x5a), whose configuration space is memory: the capability's
// set-up and VF BAR sizing, enabling and disabling VFs (their placement,
// BAR slices, links and bus numbers, an extra bus for routing IDs past
// 0xff), the checks that refuse an enable, the driver-imposed limit, and
// the "sriov_numvfs" file through a driver's sriov_configure. The VFs
// answer through the same configuration operations. QEMU has no SR-IOV
// device.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "pci_ktest_files.h"

using namespace pci_ktest;

namespace {

constexpr int DOMAIN = 0x5a;
constexpr u16 PF_VENDOR = 0xfffe;
constexpr u16 PF_DEVICE = 0x5f01;
constexpr u16 VF_DEVICE = 0x5f02;
constexpr int SRIOV = 0x100; // the capability's offset
constexpr u32 VF_BAR_BASE = 0x80000000u;

// What the stand-in's capability says; set before the bus is scanned.
struct Shape {
	u16 total = 8, initial = 8;
	u16 offset = 1, stride = 1;
	bool migration = false;
	u32 vf_bar_size = 0x4000; // 16 KiB per VF
	bool second_pf = false;	  // a second PF, at 01.0, with the same capability
};

// The PFs' configuration spaces (the second one only when the shape asks
// for it); guarded by pci_lock like any access.
constinit u8 pf_cfg[4096];
constinit u8 pf2_cfg[4096];
constinit bool pf2_present;
constinit u32 vf_bar_mask;
constexpr unsigned int PF2_DEVFN = PCI_DEVFN(1, 0);

u32 get(const u8 *space, int where, int size)
{
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= static_cast<u32>(space[where + i]) << (8 * i);
	return v;
}

void put(u8 *space, int where, int size, u32 v)
{
	for (int i = 0; i < size; i++)
		space[where + i] = static_cast<u8>(v >> (8 * i));
}

// Whether (bus, devfn) is an enabled VF of the PF at 00.0.
bool is_enabled_vf(unsigned int busnr, unsigned int devfn)
{
	if (!(get(pf_cfg, SRIOV + pci_sriov_reg::control, 2) & PCI_SRIOV_CTRL_VF_ENABLE))
		return false;
	const u32 n = get(pf_cfg, SRIOV + pci_sriov_reg::num_vfs, 2);
	const u32 offset = get(pf_cfg, SRIOV + pci_sriov_reg::vf_offset, 2);
	const u32 stride = get(pf_cfg, SRIOV + pci_sriov_reg::vf_stride, 2);
	const u32 rid = (busnr << 8) | devfn;
	for (u32 i = 0; i < n; i++)
		if (offset + stride * i == rid)
			return true;
	return false;
}

int standin_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	if (where < 0 || where + size > 4096)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (bus->number == 0 && devfn == 0) {
		*val = get(pf_cfg, where, size);
		return PCIBIOS_SUCCESSFUL;
	}
	if (bus->number == 0 && devfn == PF2_DEVFN && pf2_present) {
		*val = get(pf2_cfg, where, size);
		return PCIBIOS_SUCCESSFUL;
	}
	if (is_enabled_vf(bus->number, devfn)) {
		// A VF's ids read as all ones; the rest of its header is zeros
		// but for its class.
		u8 vf[64] = {};
		put(vf, PCI_VENDOR_ID, 4, 0xffffffffu);
		put(vf, PCI_CLASS_REVISION, 4, get(pf_cfg, PCI_CLASS_REVISION, 4));
		*val = where + size <= 64 ? get(vf, where, size) : 0;
		return PCIBIOS_SUCCESSFUL;
	}
	*val = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
	return PCIBIOS_DEVICE_NOT_FOUND;
}

int standin_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (bus->number != 0 || where < 0 || where + size > 4096)
		return PCIBIOS_SUCCESSFUL;
	u8 *space = devfn == 0 ? pf_cfg : devfn == PF2_DEVFN && pf2_present ? pf2_cfg : nullptr;
	if (!space)
		return PCIBIOS_SUCCESSFUL;
	// Ids, the standard BARs and the capability headers keep their values.
	if (where < PCI_COMMAND || (where >= PCI_BASE_ADDRESS_0 && where < 0x40) || where == SRIOV ||
	    (where >= SRIOV + pci_sriov_reg::total_vfs && where < SRIOV + pci_sriov_reg::num_vfs) ||
	    (where >= SRIOV + pci_sriov_reg::vf_offset && where < SRIOV + pci_sriov_reg::system_page_size))
		return PCIBIOS_SUCCESSFUL;
	// VF BAR 0 decodes vf_bar_mask; the other five are not implemented.
	if (where >= SRIOV + pci_sriov_reg::bar && where < SRIOV + pci_sriov_reg::bar + 24) {
		if (where == SRIOV + pci_sriov_reg::bar && size == 4)
			put(space, where, 4, val & vf_bar_mask);
		return PCIBIOS_SUCCESSFUL;
	}
	put(space, where, size, val);
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops standin_ops = {standin_read, standin_write};
constinit struct pci_sysdata standin_sysdata = {DOMAIN, -1, nullptr, nullptr};

void build_config(const Shape &shape)
{
	memset(pf_cfg, 0, sizeof(pf_cfg));
	put(pf_cfg, PCI_VENDOR_ID, 2, PF_VENDOR);
	put(pf_cfg, PCI_DEVICE_ID, 2, PF_DEVICE);
	put(pf_cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
	put(pf_cfg, PCI_CLASS_REVISION, 4, 0x020000u << 8);
	put(pf_cfg, PCI_CAPABILITY_LIST, 1, 0x40);
	// PCI Express capability, version 2, an endpoint.
	put(pf_cfg, 0x40, 1, 0x10);
	put(pf_cfg, 0x42, 2, 0x0002);
	// SR-IOV, the only extended capability.
	put(pf_cfg, SRIOV, 4, PCI_EXT_CAP_ID_SRIOV | (1u << 16));
	put(pf_cfg, SRIOV + pci_sriov_reg::capabilities, 4, shape.migration ? PCI_SRIOV_CAP_VF_MIGRATION : 0);
	put(pf_cfg, SRIOV + pci_sriov_reg::initial_vfs, 2, shape.initial);
	put(pf_cfg, SRIOV + pci_sriov_reg::total_vfs, 2, shape.total);
	put(pf_cfg, SRIOV + pci_sriov_reg::vf_offset, 2, shape.offset);
	put(pf_cfg, SRIOV + pci_sriov_reg::vf_stride, 2, shape.stride);
	put(pf_cfg, SRIOV + pci_sriov_reg::vf_device, 2, VF_DEVICE);
	put(pf_cfg, SRIOV + pci_sriov_reg::supported_page_sizes, 4, 0x553);
	vf_bar_mask = ~(shape.vf_bar_size - 1);
	put(pf_cfg, SRIOV + pci_sriov_reg::bar, 4, VF_BAR_BASE & vf_bar_mask);
	// The second PF: the same function, its VF BAR further up.
	pf2_present = shape.second_pf;
	memcpy(pf2_cfg, pf_cfg, sizeof(pf2_cfg));
	put(pf2_cfg, SRIOV + pci_sriov_reg::bar, 4, (VF_BAR_BASE + 0x01000000u) & vf_bar_mask);
}

// The stand-in's root bus, scanned for a test and removed at its end; the
// VF BARs are given a window of their own (nothing assigns this bus).
class StandInBus {
public:
	explicit StandInBus(const Shape &shape, bool give_space = true)
	{
		build_config(shape);
		bus_ = pci_scan_bus(0, &standin_ops, &standin_sysdata);
		if (!bus_)
			return;
		pf_ = pci_get_domain_bus_and_slot(DOMAIN, 0, 0);
		if (pf_ && give_space && pf_->resource[PCI_IOV_RESOURCES].flags)
			claimed_ = request_resource(&window_, &pf_->resource[PCI_IOV_RESOURCES]) == 0;
	}
	~StandInBus()
	{
		if (pf_) {
			pci_disable_sriov(pf_);
			if (claimed_)
				release_resource(&pf_->resource[PCI_IOV_RESOURCES]);
			pci_dev_put(pf_);
		}
		if (bus_) {
			pci_stop_root_bus(bus_);
			pci_remove_root_bus(bus_);
		}
	}
	StandInBus(const StandInBus &) = delete;
	StandInBus &operator=(const StandInBus &) = delete;
	struct pci_bus *bus() { return bus_; }
	struct pci_dev *pf() { return pf_; }

private:
	struct resource window_ = {VF_BAR_BASE, VF_BAR_BASE + 0x0fffffff, "SR-IOV test window", RESF_MEM,
				   nullptr, nullptr, nullptr};
	struct pci_bus *bus_ = nullptr;
	struct pci_dev *pf_ = nullptr;
	bool claimed_ = false;
};

struct pci_dev *vf_at(unsigned int busnr, unsigned int devfn)
{
	return pci_get_domain_bus_and_slot(DOMAIN, busnr, devfn);
}

} // namespace

// The capability is read when the PF is added: VF BAR 0 sized for all
// VFs, the totals and the driver's limit.
KTEST(pci_iov, setup_sizes_vf_bars_and_reports_totals)
{
	StandInBus sb{Shape{}};
	KT_ASSERT(sb.pf());
	struct pci_dev *pf = sb.pf();
	KT_ASSERT(pf->is_physfn);
	KT_EXPECT_EQ(pf->sriov->total_VFs, 8);
	KT_EXPECT_EQ(pf->sriov->nres, 1);
	KT_EXPECT_EQ(pf->sriov->pgsz, 1u);
	KT_EXPECT_EQ(get(pf_cfg, SRIOV + pci_sriov_reg::system_page_size, 4), 1u);
	const struct resource &bar = pf->resource[PCI_IOV_RESOURCES];
	KT_EXPECT(bar.flags & RESF_MEM);
	KT_EXPECT_EQ(bar.start, VF_BAR_BASE);
	KT_EXPECT_EQ(resource_size(&bar), 8u * 0x4000);
	enum pci_bar_type type;
	KT_EXPECT_EQ(pci_iov_resource_bar(pf, PCI_IOV_RESOURCES, &type), SRIOV + 0x24);
	KT_EXPECT_EQ(pci_iov_resource_bar(pf, PCI_ROM_RESOURCE, &type), 0);
	KT_EXPECT_EQ(pci_sriov_resource_alignment(pf, PCI_IOV_RESOURCES), 0x4000u);
	KT_EXPECT_EQ(pci_iov_bus_range(sb.bus()), 0);

	KT_EXPECT_EQ(pci_sriov_get_totalvfs(pf), 8);
	KT_EXPECT_EQ(pci_sriov_set_totalvfs(pf, 9), -EINVAL);
	KT_EXPECT_EQ(pci_sriov_set_totalvfs(pf, 4), 0);
	KT_EXPECT_EQ(pci_sriov_get_totalvfs(pf), 4);
	KT_EXPECT_EQ(pci_sriov_set_totalvfs(pf, 0), 0);
	KT_EXPECT_EQ(pci_sriov_get_totalvfs(pf), 8);

	Page page;
	KT_ASSERT(page.get());
	KT_ASSERT(read_text(&pf->dev.kobj, "sriov_totalvfs", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "8\n");
	KT_ASSERT(read_text(&pf->dev.kobj, "sriov_numvfs", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "0\n");
}

// VFs 0 and 1 become functions at devfn 1 and 2 with their BAR slices and
// links; a second enable and a limit change are refused while they exist;
// disabling removes them and clears the enable bits.
KTEST(pci_iov, enable_adds_vfs_and_disable_removes_them)
{
	StandInBus sb{Shape{}};
	struct pci_dev *pf = sb.pf();
	KT_ASSERT(pf && pf->is_physfn);
	KT_ASSERT_EQ(pci_enable_sriov(pf, 2), 0);
	KT_EXPECT_EQ(pci_num_vf(pf), 2);
	KT_EXPECT_EQ(get(pf_cfg, SRIOV + pci_sriov_reg::num_vfs, 2), 2u);
	KT_EXPECT_EQ(get(pf_cfg, SRIOV + pci_sriov_reg::control, 2) &
			     (PCI_SRIOV_CTRL_VF_ENABLE | PCI_SRIOV_CTRL_VF_MEMORY),
		     static_cast<u32>(PCI_SRIOV_CTRL_VF_ENABLE | PCI_SRIOV_CTRL_VF_MEMORY));
	for (unsigned int n = 0; n < 2; n++) {
		struct pci_dev *vf = vf_at(0, 1 + n);
		KT_ASSERT(vf);
		ScopeExit put_vf([&] { pci_dev_put(vf); });
		KT_EXPECT(vf->is_virtfn);
		KT_EXPECT(!vf->multifunction);
		KT_EXPECT(vf->physfn == pf);
		KT_EXPECT_EQ(vf->vendor, PF_VENDOR);
		KT_EXPECT_EQ(vf->device, VF_DEVICE);
		KT_EXPECT_EQ(vf->resource[0].start, VF_BAR_BASE + 0x4000u * n);
		KT_EXPECT_EQ(resource_size(&vf->resource[0]), 0x4000u);
		KT_EXPECT(vf->resource[0].parent == &pf->resource[PCI_IOV_RESOURCES]);
		KT_EXPECT(has_file(&vf->dev.kobj, "physfn"));
		// VFs have no remove or rescan of their own, nor SR-IOV counts.
		KT_EXPECT(!has_file(&vf->dev.kobj, "remove"));
		KT_EXPECT(!has_file(&vf->dev.kobj, "sriov_numvfs"));
	}
	KT_EXPECT(has_file(&pf->dev.kobj, "virtfn0"));
	KT_EXPECT(has_file(&pf->dev.kobj, "virtfn1"));
	KT_EXPECT(!has_file(&pf->dev.kobj, "virtfn2"));
	KT_EXPECT(!vf_at(0, 3));
	KT_EXPECT_EQ(pci_vfs_assigned(pf), 0);

	KT_EXPECT_EQ(pci_enable_sriov(pf, 1), -EINVAL);
	KT_EXPECT_EQ(pci_sriov_set_totalvfs(pf, 4), -EBUSY);

	pci_disable_sriov(pf);
	KT_EXPECT_EQ(pci_num_vf(pf), 0);
	KT_EXPECT(!vf_at(0, 1));
	KT_EXPECT(!has_file(&pf->dev.kobj, "virtfn0"));
	KT_EXPECT_EQ(get(pf_cfg, SRIOV + pci_sriov_reg::control, 2) & PCI_SRIOV_CTRL_VF_ENABLE, 0u);
	KT_EXPECT_EQ(get(pf_cfg, SRIOV + pci_sriov_reg::num_vfs, 2), 0u);
	KT_EXPECT_EQ(pci_enable_sriov(pf, 0), 0);
}

// What an enable refuses: counts past the total, VF BARs without space,
// functions that are no PF.
KTEST(pci_iov, enable_refusals)
{
	{
		StandInBus sb{Shape{}, false};
		struct pci_dev *pf = sb.pf();
		KT_ASSERT(pf && pf->is_physfn);
		KT_EXPECT_EQ(pci_enable_sriov(pf, 9), -EINVAL);
		KT_EXPECT_EQ(pci_enable_sriov(pf, -1), -EINVAL);
		KT_EXPECT_EQ(pci_enable_sriov(pf, 1), -ENOMEM); // no space for the VF BAR
		KT_EXPECT_EQ(pci_num_vf(pf), 0);
	}
	struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
	KT_ASSERT(host);
	ScopeExit put_host([&] { pci_dev_put(host); });
	KT_EXPECT_EQ(pci_enable_sriov(host, 1), -ENOSYS);
	KT_EXPECT_EQ(pci_num_vf(host), 0);
	KT_EXPECT_EQ(pci_sriov_get_totalvfs(host), 0);
	KT_EXPECT_EQ(pci_sriov_set_totalvfs(host, 1), -ENOSYS);
	pci_disable_sriov(host);
}

// With VF migration and 2 initial VFs, an enable of 4 adds VFs 0 and 1
// and reports 4.
KTEST(pci_iov, migration_adds_only_the_initial_vfs)
{
	Shape shape;
	shape.initial = 2;
	shape.migration = true;
	StandInBus sb{shape};
	struct pci_dev *pf = sb.pf();
	KT_ASSERT(pf && pf->is_physfn);
	KT_ASSERT_EQ(pci_enable_sriov(pf, 4), 0);
	KT_EXPECT_EQ(pci_num_vf(pf), 4);
	struct pci_dev *vf1 = vf_at(0, 2);
	KT_EXPECT(vf1);
	pci_dev_put(vf1);
	struct pci_dev *vf2 = vf_at(0, 3);
	KT_EXPECT(!vf2);
	pci_dev_put(vf2);
	// Without migration the same capability is inconsistent.
	pci_disable_sriov(pf);
	pf->sriov->cap = 0;
	KT_EXPECT_EQ(pci_enable_sriov(pf, 2), -EIO);
}

// A routing ID past 0xff puts the VF on the next bus, which must lie in
// the PF's bus range; it is made for the VF and removed with it.
KTEST(pci_iov, vf_beyond_devfn_255_gets_an_extra_bus)
{
	Shape shape;
	shape.total = 2;
	shape.initial = 2;
	shape.offset = 0xff;
	StandInBus sb{shape};
	struct pci_dev *pf = sb.pf();
	KT_ASSERT(pf && pf->is_physfn);
	KT_EXPECT_EQ(pci_iov_bus_range(sb.bus()), 1);
	const resource_size_t end = sb.bus()->busn_res.end;
	sb.bus()->busn_res.end = 0;
	KT_EXPECT_EQ(pci_enable_sriov(pf, 2), -ENOMEM);
	sb.bus()->busn_res.end = 1;
	ScopeExit restore([&] { sb.bus()->busn_res.end = end; });
	KT_ASSERT_EQ(pci_enable_sriov(pf, 2), 0);
	struct pci_dev *vf0 = vf_at(0, 0xff);
	struct pci_dev *vf1 = vf_at(1, 0);
	KT_EXPECT(vf0 && vf1);
	KT_EXPECT(pci_find_bus(DOMAIN, 1) != nullptr);
	if (vf1)
		KT_EXPECT_EQ(vf1->bus->number, 1);
	pci_dev_put(vf0);
	pci_dev_put(vf1);
	pci_disable_sriov(pf);
	KT_EXPECT(pci_find_bus(DOMAIN, 1) == nullptr);
}

// A VF BAR smaller than a page makes the PF an ordinary function.
KTEST(pci_iov, small_vf_bar_leaves_an_ordinary_function)
{
	Shape shape;
	shape.vf_bar_size = 0x800;
	StandInBus sb{shape};
	struct pci_dev *pf = sb.pf();
	KT_ASSERT(pf);
	KT_EXPECT(!pf->is_physfn);
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++)
		KT_EXPECT_EQ(pf->resource[PCI_IOV_RESOURCES + i].flags, 0ul);
	KT_EXPECT_EQ(pci_enable_sriov(pf, 1), -ENOSYS);
	KT_EXPECT(!has_file(&pf->dev.kobj, "sriov_numvfs"));
	KT_EXPECT_EQ(pci_iov_init(pf), -EIO);
}

namespace {

constinit int configure_calls;

int standin_sriov_configure(struct pci_dev *dev, int num_vfs)
{
	configure_calls++;
	if (!num_vfs) {
		pci_disable_sriov(dev);
		return 0;
	}
	const int error = pci_enable_sriov(dev, num_vfs);
	return error ? error : num_vfs;
}

int standin_probe(struct pci_dev *, const struct pci_device_id *) { return 0; }

} // namespace

// "sriov_numvfs" drives the bound driver's sriov_configure: refused without
// one, above the total, and while VFs are enabled; 0 disables.
KTEST(pci_iov, numvfs_file_goes_through_the_driver)
{
	StandInBus sb{Shape{}};
	struct pci_dev *pf = sb.pf();
	KT_ASSERT(pf && pf->is_physfn);
	struct kobject *kobj = &pf->dev.kobj;
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "1"), -ENOSYS);
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "9"), -ERANGE);
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "0"), 1);
	KT_EXPECT(write_text(kobj, "sriov_numvfs", "x") < 0);
	// VFs enabled by other means: a 0 is a change, and without a driver
	// there is nobody to make it.
	KT_ASSERT_EQ(pci_enable_sriov(pf, 2), 0);
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "0"), -ENOSYS);
	KT_EXPECT_EQ(pci_num_vf(pf), 2);
	pci_disable_sriov(pf);

	static const struct pci_device_id ids[] = {PCI_DEVICE_DATA(PF_VENDOR, PF_DEVICE, 0), PCI_DEVICE_ID_END()};
	struct pci_driver drv = {};
	drv.name = "sriov_standin";
	drv.id_table = ids;
	drv.probe = standin_probe;
	drv.sriov_configure = standin_sriov_configure;
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	KT_ASSERT(pf->driver == &drv);
	configure_calls = 0;
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "2"), 1);
	KT_EXPECT_EQ(configure_calls, 1);
	KT_EXPECT_EQ(pci_num_vf(pf), 2);
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "2"), 1); // nothing to do
	KT_EXPECT_EQ(configure_calls, 1);
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "3"), -EBUSY);
	Page page;
	KT_ASSERT(read_text(kobj, "sriov_numvfs", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "2\n");
	KT_EXPECT_EQ(write_text(kobj, "sriov_numvfs", "0"), 1);
	KT_EXPECT_EQ(pci_num_vf(pf), 0);
	KT_EXPECT_EQ(configure_calls, 2);
}

// The first PF of a bus serialises the VFs of every PF on it, and only it
// may claim the ARI hierarchy: with ARI on above the bus, the first PF's
// control gets the ARI bit and a second PF's stays 0.
KTEST(pci_iov, second_pf_on_a_bus_defers_to_the_first)
{
	Shape shape;
	shape.second_pf = true;
	StandInBus sb{shape};
	struct pci_dev *pf = sb.pf();
	KT_ASSERT(pf && pf->is_physfn);
	struct pci_dev *pf2 = pci_get_domain_bus_and_slot(DOMAIN, 0, PF2_DEVFN);
	KT_ASSERT(pf2);
	ScopeExit put_pf2([&] { pci_dev_put(pf2); });
	KT_ASSERT(pf2->is_physfn);
	KT_EXPECT(pf->sriov->dev == pf);
	KT_EXPECT(pf2->sriov->dev == pf);

	// Set up again below a bridge with ARI enabled, in bus order.
	struct pci_dev *bridge = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	KT_ASSERT(bridge);
	bridge->ari_enabled = 1;
	struct pci_bus *bus = sb.bus();
	ScopeExit restore_bus([&, self = bus->self] {
		bus->self = self;
		kfree(bridge);
	});
	bus->self = bridge;
	pci_iov_release(pf2);
	pci_iov_release(pf);
	KT_ASSERT_EQ(pci_iov_init(pf), 0);
	KT_ASSERT_EQ(pci_iov_init(pf2), 0);
	KT_EXPECT_EQ(pf->sriov->ctrl, PCI_SRIOV_CTRL_ARI);
	KT_EXPECT_EQ(get(pf_cfg, SRIOV + pci_sriov_reg::control, 2), static_cast<u32>(PCI_SRIOV_CTRL_ARI));
	KT_EXPECT_EQ(pf2->sriov->ctrl, 0);
	KT_EXPECT_EQ(get(pf2_cfg, SRIOV + pci_sriov_reg::control, 2), 0u);
	KT_EXPECT(pf2->sriov->dev == pf);
}
