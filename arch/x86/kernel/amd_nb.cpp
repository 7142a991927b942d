// The AMD northbridges as the PCI core found them: one entry per node,
// its misc and link functions in PCI order, and what its processor family
// offers (a GART, L3 index disable, L3 partitioning). The GART IOMMU and
// the AGP driver share the GART flush here.
#include <asm/amd_mmconf_rules.h>
#include <asm/amd_nb.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

using namespace amd_nb_rules;

namespace {

template <size_t N> struct IdTable {
	pci_device_id rows[N + 1];
};

template <size_t N> constexpr IdTable<N> id_table(const u16 (&ids)[N])
{
	IdTable<N> t{};
	for (size_t i = 0; i < N; i++)
		t.rows[i] = {PCI_VENDOR_ID_AMD, ids[i], PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};
	return t;
}

constinit const auto misc_ids = id_table(amd_nb_misc_ids);
constinit const auto link_ids = id_table(amd_nb_link_ids);

// The cache-control word of each node's GART, read at start-up; written
// back with the flush bit. Under gart_lock once the GART is in use.
constinit u32 *flush_words;
// Serialises GART flushes of the GART IOMMU and the AGP driver; taken
// with interrupts off, as mappings are made from interrupt context.
constinit DEFINE_SPINLOCK(gart_lock);

u32 misc_config_read(struct amd_northbridge *nb, int reg)
{
	u32 value = 0;
	pci_read_config_dword(nb->misc, reg, &value);
	return value;
}

void misc_config_write(struct amd_northbridge *nb, int reg, u32 value)
{
	pci_write_config_dword(nb->misc, reg, value);
}

bool has_l3(void) { return cpuid_edx(0x80000006) != 0; }

} // namespace

extern "C" int amd_cache_gart(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return 0;
	kfree(flush_words);
	flush_words = static_cast<u32 *>(kmalloc(amd_nb_num() * sizeof(u32), GFP_KERNEL));
	if (!flush_words) {
		amd_northbridges.flags &= ~AMD_NB_GART;
		return -ENOMEM;
	}
	for (int i = 0; i != amd_nb_num(); i++)
		pci_read_config_dword(node_to_amd_nb(i)->misc, AMD64_GARTCACHECTL, &flush_words[i]);
	return 0;
}

extern "C" {

constinit struct amd_northbridge_info amd_northbridges;
EXPORT_SYMBOL(amd_northbridges);

struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids)
{
	do {
		dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev);
		if (!dev)
			break;
	} while (!pci_match_id(ids, dev));
	return dev;
}

bool early_is_amd_nb(u32 id) { return is_nb_misc_id(id); }
EXPORT_SYMBOL(early_is_amd_nb);

int amd_cache_northbridges(void)
{
	if (amd_northbridges.num)
		return 0;

	u16 count = 0;
	for (struct pci_dev *misc = nullptr; (misc = next_northbridge(misc, misc_ids.rows));)
		count++;
	if (!count)
		return 0;

	auto *nb = static_cast<struct amd_northbridge *>(kcalloc(count, sizeof(struct amd_northbridge), GFP_KERNEL));
	if (!nb)
		return -ENOMEM;

	// Each entry holds its own reference; the walk's references are
	// dropped as it moves on. The link list may be shorter than the misc
	// list: once it ends, the rest of the nodes get no link (a fresh walk
	// would hand them the first link again).
	struct pci_dev *misc = nullptr, *link = nullptr;
	bool links_done = false;
	for (u16 i = 0; i != count; i++) {
		misc = next_northbridge(misc, misc_ids.rows);
		if (!links_done) {
			link = next_northbridge(link, link_ids.rows);
			links_done = !link;
		}
		nb[i].misc = pci_dev_get(misc);
		nb[i].link = pci_dev_get(link);
		nb[i].misc_read = misc_config_read;
		nb[i].misc_write = misc_config_write;
	}
	pci_dev_put(misc);
	pci_dev_put(link);
	amd_northbridges.nb = nb;
	amd_northbridges.num = count;

	const struct cpuinfo_x86 &c = boot_cpu_data;
	amd_northbridges.flags |= amd_nb_flags(c.x86, c.x86_model, c.x86_mask, has_l3());
	return 0;
}
EXPORT_SYMBOL_GPL(amd_cache_northbridges);

struct resource *amd_get_mmconfig_range(struct resource *res)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0x10)
		return nullptr;
	u64 msr;
	rdmsrl(MSR_FAM10H_MMIO_CONF_BASE, msr);
	amd_mmconf_rules::mmconfig_range range;
	if (!amd_mmconf_rules::mmconfig_range_of(msr, &range))
		return nullptr;
	res->flags = RESF_MEM;
	res->start = range.start;
	res->end = range.end;
	return res;
}

int amd_get_subcaches(int cpu)
{
	if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		return 0;
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(cpu));
	if (!nb || !nb->link)
		return 0;
	u32 mask = 0;
	pci_read_config_dword(nb->link, AMD_L3_SUBCACHE_REG, &mask);
	return static_cast<int>(subcaches_of(mask, cpu_data(cpu).compute_unit_id));
}

int amd_set_subcaches(int cpu, unsigned long mask)
{
	// The first write's view of the registers: the state a full mask
	// returns to, with its BAN mode.
	static u32 reset, ban;
	if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || mask > 0xf)
		return -EINVAL;
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(cpu));
	if (!nb || !nb->link)
		return -EINVAL;

	if (!reset) {
		pci_read_config_dword(nb->link, AMD_L3_SUBCACHE_REG, &reset);
		pci_read_config_dword(nb->misc, AMD_BAN_REG, &ban);
		ban &= AMD_BAN_MASK;
	}
	u32 reg;
	if (mask != 0xf) {
		pci_read_config_dword(nb->misc, AMD_BAN_REG, &reg);
		pci_write_config_dword(nb->misc, AMD_BAN_REG, reg & ~AMD_BAN_MASK);
	}
	const unsigned cu = cpu_data(cpu).compute_unit_id;
	pci_write_config_dword(nb->link, AMD_L3_SUBCACHE_REG,
			       subcache_write_value(static_cast<unsigned>(mask), cu));
	pci_read_config_dword(nb->link, AMD_L3_SUBCACHE_REG, &reg);
	if (reg == reset) {
		pci_read_config_dword(nb->misc, AMD_BAN_REG, &reg);
		pci_write_config_dword(nb->misc, AMD_BAN_REG, (reg & ~AMD_BAN_MASK) | ban);
	}
	return 0;
}

void amd_flush_garts(void)
{
	// The flag can be set by a late listing before the flush words are
	// read: without them there is nothing to write back.
	if (!amd_nb_has_feature(AMD_NB_GART) || !flush_words)
		return;
	int flushed = 0;
	{
		SpinLockIrqSaveGuard guard(gart_lock);
		for (int i = 0; i < amd_nb_num(); i++) {
			pci_write_config_dword(node_to_amd_nb(i)->misc, AMD64_GARTCACHECTL,
					       flush_words[i] | GART_FLUSH);
			flushed++;
		}
		// The hardware clears the bit when the flush is done.
		for (int i = 0; i < amd_nb_num(); i++) {
			for (;;) {
				u32 w = 0;
				pci_read_config_dword(node_to_amd_nb(i)->misc, AMD64_GARTCACHECTL, &w);
				if (!(w & GART_FLUSH))
					break;
				cpu_relax();
			}
		}
	}
	if (!flushed)
		printk(KERN_NOTICE "amd_nb: nothing to flush?\n");
}
EXPORT_SYMBOL_GPL(amd_flush_garts);

static int __init init_amd_nbs(void)
{
	const int err = amd_cache_northbridges();
	if (err < 0)
		printk(KERN_NOTICE "amd_nb: Cannot enumerate AMD northbridges\n");
	if (amd_cache_gart() < 0)
		printk(KERN_NOTICE "amd_nb: Cannot initialize GART flush words, GART support disabled\n");
	return err;
}
fs_initcall(init_amd_nbs);

} // extern "C"
