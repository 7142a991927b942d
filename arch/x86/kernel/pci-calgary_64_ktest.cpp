// The Calgary IOMMU over a stand-in chip: registers in ordinary memory
// behind the driver's register operations (every write logged), a
// stand-in bus and bridge device, and a 64 KiB table. QEMU's PC has no
// Calgary, so the real boot's detection must have found none.
#include <asm/calgary.h>
#include <asm/iommu.h>
#include <asm/page.h>
#include <asm/x86_init.h>
#include <varno/bitops.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/scatterlist.h>
#include <varno/string.h>
#include <varno/timer.h>

using namespace calgary_rules;

namespace {

constexpr unsigned int BUS = 1; // Calgary's quirk applies on bus 1
constexpr unsigned int PHB = 1;
constexpr unsigned int REG_ORDER = 4; // 64 KiB covers every register used

struct Write {
	u32 offset;
	u64 value; // as stored (big-endian)
};
Write write_log[64];
unsigned int write_count;
u8 *regs;

void log_write(void __iomem *addr, u64 val)
{
	if (write_count < 64)
		write_log[write_count++] = {static_cast<u32>(static_cast<u8 *>(addr) - regs), val};
}
u32 standin_read32(void __iomem *a) { return *static_cast<u32 *>(a); }
void standin_write32(void __iomem *a, u32 v) { log_write(a, v), *static_cast<u32 *>(a) = v; }
u64 standin_read64(void __iomem *a) { return *static_cast<u64 *>(a); }
void standin_write64(void __iomem *a, u64 v) { log_write(a, v), *static_cast<u64 *>(a) = v; }
constinit const struct calgary_reg_ops standin_ops = {standin_read32, standin_write32, standin_read64,
						standin_write64};

u32 reg32(u32 off) { return __builtin_bswap32(*reinterpret_cast<u32 *>(regs + off)); }
void set_reg32(u32 off, u32 v) { *reinterpret_cast<u32 *>(regs + off) = __builtin_bswap32(v); }
u64 reg64(u32 off) { return __builtin_bswap64(*reinterpret_cast<u64 *>(regs + off)); }
void set_reg64(u32 off, u64 v) { *reinterpret_cast<u64 *>(regs + off) = __builtin_bswap64(v); }
bool logged(u32 off, u64 stored)
{
	for (unsigned int i = 0; i < write_count; i++)
		if (write_log[i].offset == off && write_log[i].value == stored)
			return true;
	return false;
}

struct pci_sysdata standin_sysdata;
struct pci_bus standin_bus;
struct pci_dev standin_dev;
bool standin_dev_ready;

// The stand-in chip behind bus 1, and every global the driver touches,
// put back when the test ends.
class StandIn {
public:
	explicit StandIn(u16 device = PCI_DEVICE_ID_IBM_CALGARY)
	{
		regs_page_ = alloc_pages(GFP_KERNEL, REG_ORDER);
		table_page_ = alloc_pages(GFP_KERNEL, static_cast<unsigned int>(get_order(table_bytes(0))));
		if (!regs_page_ || !table_page_)
			return;
		regs = static_cast<u8 *>(page_address(regs_page_));
		memset(regs, 0, PAGE_SIZE << REG_ORDER);
		// The old TAR has a hardware bit the driver must keep.
		set_reg64(tar_offset(PHB), 1ULL << 48);
		set_reg64(split_queue_offset(PHB), 0xff); // idle
		set_reg32(phb_offset(PHB, PHB_MEM_1_LOW), 0x01000000);
		set_reg32(phb_offset(PHB, PHB_MEM_1_SIZE), 0x01000000);
		write_count = 0;
		calgary_reg_access = &standin_ops;
		specified_table_size = 0;
		panic_on_overflow = 0;
		bus_info[BUS] = {page_address(table_page_), 0, static_cast<s8>(PHB), regs};

		memset(&standin_sysdata, 0, sizeof(standin_sysdata));
		memset(&standin_bus, 0, sizeof(standin_bus));
		standin_bus.number = BUS;
		standin_bus.sysdata = &standin_sysdata;
		INIT_LIST_HEAD(&standin_bus.devices);
		INIT_LIST_HEAD(&standin_bus.children);
		if (!standin_dev_ready) {
			// The device keeps its first reference for good: it is static.
			memset(&standin_dev, 0, sizeof(standin_dev));
			device_initialize(&standin_dev.dev);
			standin_dev_ready = true;
		}
		standin_dev.vendor = PCI_VENDOR_ID_IBM;
		standin_dev.device = device;
		standin_dev.bus = &standin_bus;
		standin_dev.dev.archdata.dma_ops = nullptr;
		ready_ = true;
	}
	~StandIn()
	{
		if (ready_ && standin_sysdata.iommu)
			calgary_free_bus(&standin_dev);
		bus_info[BUS] = saved_bus_;
		calgary_reg_access = saved_ops_;
		specified_table_size = saved_size_;
		panic_on_overflow = saved_panic_;
		if (table_page_)
			__free_pages(table_page_, static_cast<unsigned int>(get_order(table_bytes(0))));
		if (regs_page_)
			__free_pages(regs_page_, REG_ORDER);
	}
	bool ready() const { return ready_; }
	// Sets up bus translation over the stand-in; its table, or none when
	// the stand-in or the set-up failed. The step that failed is reported
	// to the case here, with its error, before the caller's own check.
	iommu_table *bus_table(struct ktest *__kt)
	{
		KT_EXPECT(regs_page_ != nullptr);
		KT_EXPECT(table_page_ != nullptr);
		if (!ready_)
			return nullptr;
		if (const int error = calgary_init_one(&standin_dev)) {
			ktest_fail_values(__kt, __FILE__, __LINE__, "calgary_init_one(&standin_dev) == 0", error, 0);
			return nullptr;
		}
		return table();
	}
	iommu_table *table() const { return static_cast<iommu_table *>(standin_sysdata.iommu); }
	u64 *entries() const { return static_cast<u64 *>(page_address(table_page_)); }
	phys_addr_t table_phys() const { return page_to_phys(table_page_); }

private:
	calgary_bus_info saved_bus_ = bus_info[BUS];
	const struct calgary_reg_ops *saved_ops_ = calgary_reg_access;
	u32 saved_size_ = specified_table_size;
	int saved_panic_ = panic_on_overflow;
	struct page *regs_page_ = nullptr;
	struct page *table_page_ = nullptr;
	bool ready_ = false;
};

} // namespace

KTEST(calgary, boot_detection_finds_no_calgary_on_this_machine)
{
	KT_EXPECT_EQ(calgary_detected, 0);
	KT_EXPECT(calgary_locate_rio_table() == nullptr);
	KT_EXPECT(x86_init.iommu.iommu_init != calgary_iommu_init);
	KT_EXPECT(dma_ops != &calgary_dma_ops);
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		KT_EXPECT(dev->dev.archdata.dma_ops != &calgary_dma_ops);
}

KTEST(calgary, bus_setup_reserves_programs_the_tar_and_enables_translation)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	KT_EXPECT_EQ(tbl->it_size, 8192u);
	KT_EXPECT_EQ(tbl->it_busno, BUS);
	KT_EXPECT(tbl->chip_ops == &calgary_chip_ops);
	const struct {
		unsigned int entry;
		bool reserved;
	} bits[] = {{0, true},	   {31, true},	   {32, false},	 {159, false}, {160, true},
		    {255, true},   {256, false},   {4095, false}, {4096, true}, {4351, true},
		    {4352, false}, {8191, false}};
	for (const auto &b : bits)
		KT_EXPECT_EQ(test_bit(b.entry, tbl->it_map) != 0, b.reserved);
	const u64 tar = (1ULL << 48) | s.table_phys() | 0;
	KT_EXPECT_EQ(reg64(tar_offset(PHB)), tar);
	KT_EXPECT_EQ(tbl->tar_val, __builtin_bswap64(tar));
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_CONFIG_RW_OFFSET)),
		     PHB_TCE_ENABLE | PHB_DAC_DISABLE | PHB_MCSR_ENABLE);
	KT_EXPECT_EQ(reg64(CALGARY_CONFIG_REG), 0xeULL << 40);
	KT_EXPECT(timer_pending(&tbl->watchdog_timer));
	KT_EXPECT(standin_bus.self == &standin_dev);
	KT_EXPECT(find_iommu_table(&standin_dev.dev) == tbl);

	calgary_free_bus(&standin_dev);
	KT_EXPECT(standin_sysdata.iommu == nullptr);
	KT_EXPECT(bus_info[BUS].tce_space == nullptr);
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_CONFIG_RW_OFFSET)), 0u);
	KT_EXPECT_EQ(reg64(tar_offset(PHB)), 1ULL << 48);
}

KTEST(calgary, map_page_writes_entries_and_unmap_clears_them)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	struct page *buf = alloc_pages(GFP_KERNEL, 2);
	KT_ASSERT(buf != nullptr);
	const phys_addr_t phys = page_to_phys(buf);

	const dma_addr_t a = calgary_dma_ops.map_page(&standin_dev.dev, buf, 0x123, 0x2000,
						      DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(a, 0x20123ULL);
	for (unsigned int i = 0; i < 3; i++)
		KT_EXPECT_EQ(s.entries()[32 + i], __builtin_bswap64((phys + i * PAGE_SIZE) | TCE_READ));
	KT_EXPECT(test_bit(34, tbl->it_map));
	calgary_dma_ops.unmap_page(&standin_dev.dev, a, 0x2000, DMA_TO_DEVICE, nullptr);
	for (unsigned int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(s.entries()[32 + i], 0ULL);
		KT_EXPECT(!test_bit(32 + i, tbl->it_map));
	}

	// A scatter list: each element alone, writable from the device.
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], buf, 100, 0x10);
	sg_set_page(&sg[1], nth_page(buf, 2), PAGE_SIZE, 0);
	KT_ASSERT_EQ(calgary_dma_ops.map_sg(&standin_dev.dev, sg, 2, DMA_FROM_DEVICE, nullptr), 2);
	KT_EXPECT_EQ(sg[0].dma_address & (PAGE_SIZE - 1), 0x10ULL);
	KT_EXPECT_EQ(sg[0].dma_length, 100u);
	const unsigned long e0 = sg[0].dma_address >> PAGE_SHIFT, e1 = sg[1].dma_address >> PAGE_SHIFT;
	KT_EXPECT_EQ(s.entries()[e0], __builtin_bswap64(phys | TCE_READ | TCE_WRITE));
	KT_EXPECT_EQ(s.entries()[e1],
		     __builtin_bswap64((phys + 2 * PAGE_SIZE) | TCE_READ | TCE_WRITE));
	calgary_dma_ops.unmap_sg(&standin_dev.dev, sg, 2, DMA_FROM_DEVICE, nullptr);
	KT_EXPECT_EQ(s.entries()[e0], 0ULL);
	KT_EXPECT_EQ(s.entries()[e1], 0ULL);
	KT_EXPECT(!test_bit(e0, tbl->it_map) && !test_bit(e1, tbl->it_map));
	__free_pages(buf, 2);
}

KTEST(calgary, unmapping_a_reserved_address_warns_and_changes_nothing)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	const unsigned long before = tbl->it_map[0];
	calgary_dma_ops.unmap_page(&standin_dev.dev, 0x1000, PAGE_SIZE, DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(tbl->it_map[0], before);
	KT_EXPECT(test_bit(1, tbl->it_map));
}

KTEST(calgary, full_table_flushes_the_tce_cache_retries_from_zero_and_fails)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	write_count = 0;
	tbl->it_hint = 8000;
	// 4096 pages fit nowhere once the windows are reserved.
	KT_EXPECT_EQ(iommu_range_alloc(&standin_dev.dev, tbl, 4096), 0UL);
	KT_EXPECT(logged(tar_offset(PHB), tbl->tar_val));
	KT_EXPECT(logged(phb_offset(PHB, PHB_AER_OFFSET), 0));
	// From the hint near the end nothing fits; after the flush the first
	// free entry does.
	write_count = 0;
	tbl->it_hint = 8185;
	KT_EXPECT_EQ(iommu_range_alloc(&standin_dev.dev, tbl, 16), 32UL);
	KT_EXPECT(logged(tar_offset(PHB), tbl->tar_val));
	KT_EXPECT_EQ(tbl->it_hint, 48UL);
}

KTEST(calgary, watchdog_cuts_off_a_bus_in_error_and_stops)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	del_timer_sync(&tbl->watchdog_timer);
	const unsigned long dev = reinterpret_cast<unsigned long>(&standin_dev);

	calgary_watchdog(dev);
	KT_EXPECT(timer_pending(&tbl->watchdog_timer));
	del_timer_sync(&tbl->watchdog_timer);

	set_reg32(phb_offset(PHB, PHB_CSR_OFFSET), 0x00000001);
	calgary_watchdog(dev);
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_CSR_OFFSET)), 0u);
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_CONFIG_RW_OFFSET)) & PHB_SLOT_DISABLE,
		     PHB_SLOT_DISABLE);
	KT_EXPECT(!timer_pending(&tbl->watchdog_timer));
}

KTEST(calgary, option_disable_leaves_a_bus_untranslated)
{
	const calgary_bus_info saved = bus_info[3];
	const u32 saved_size = specified_table_size;
	const int saved_empty = translate_empty_slots;
	char value[] = "disable=3,2M";
	calgary_parse_options(value);
	KT_EXPECT_EQ(bus_info[3].translation_disabled, 1);
	KT_EXPECT_EQ(specified_table_size, 5u);
	char bad[] = "disable=x,8M";
	calgary_parse_options(bad);
	KT_EXPECT_EQ(specified_table_size, 5u);
	bus_info[3] = saved;
	specified_table_size = saved_size;
	translate_empty_slots = saved_empty;
}

KTEST(calgary, map_sg_failure_unmaps_and_clears_the_whole_list)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	struct page *buf = alloc_pages(GFP_KERNEL, 0);
	KT_ASSERT(buf != nullptr);
	// Leave exactly one free entry: the first element fits, the second not.
	bitmap_set(tbl->it_map, 0, static_cast<int>(tbl->it_size));
	bitmap_clear(tbl->it_map, 100, 1);
	tbl->it_hint = 0;
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], buf, 64, 0);
	sg_set_page(&sg[1], buf, 64, 128);
	KT_EXPECT_EQ(calgary_dma_ops.map_sg(&standin_dev.dev, sg, 2, DMA_TO_DEVICE, nullptr), 0);
	for (const auto &e : sg) {
		KT_EXPECT_EQ(e.dma_address, 0ULL);
		KT_EXPECT_EQ(e.dma_length, 0u);
	}
	KT_EXPECT(!test_bit(100, tbl->it_map));
	KT_EXPECT_EQ(s.entries()[100], 0ULL);
	__free_pages(buf, 0);
}

KTEST(calgary, coherent_memory_is_zeroed_mapped_both_ways_and_freed)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	dma_addr_t handle = 0;
	void *p = calgary_dma_ops.alloc(&standin_dev.dev, 5000, &handle, GFP_KERNEL, nullptr);
	KT_ASSERT(p != nullptr);
	KT_EXPECT_EQ(handle, 0x20000ULL);
	KT_EXPECT_EQ(static_cast<u8 *>(p)[4999], 0);
	KT_EXPECT_EQ(s.entries()[33], __builtin_bswap64((__pa(p) + PAGE_SIZE) | TCE_READ | TCE_WRITE));
	calgary_dma_ops.free(&standin_dev.dev, 5000, p, handle, nullptr);
	KT_EXPECT_EQ(s.entries()[32], 0ULL);
	KT_EXPECT(!test_bit(32, tbl->it_map) && !test_bit(33, tbl->it_map));
}

KTEST(calgary, calioc2_reserves_low_memory_and_sets_its_tuning_bit)
{
	StandIn s(PCI_DEVICE_ID_IBM_CALIOC2);
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	KT_EXPECT(tbl->chip_ops == &calioc2_chip_ops);
	KT_EXPECT(test_bit(100, tbl->it_map) && test_bit(255, tbl->it_map));
	KT_EXPECT(!test_bit(256, tbl->it_map));
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_CALIOC2_TUNING)), CALIOC2_TUNING_BIT);
	// Calgary's split-completion quirk is not CalIOC2's.
	KT_EXPECT_EQ(reg64(CALGARY_CONFIG_REG), 0ULL);
}

KTEST(calgary, calioc2_flush_invalidates_through_the_tar_and_leaves_hard_stop)
{
	StandIn s(PCI_DEVICE_ID_IBM_CALIOC2);
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	write_count = 0;
	tbl->chip_ops->tce_cache_blast(tbl);
	KT_EXPECT(logged(phb_offset(PHB, PHB_PAGE_MIG_CTRL), __builtin_bswap32(PMR_SOFTSTOP)));
	KT_EXPECT(logged(tar_offset(PHB), tbl->tar_val));
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_PAGE_MIG_CTRL)), 0u);
}

KTEST(calgary, calioc2_flush_gives_up_after_repeated_soft_stop_faults)
{
	StandIn s(PCI_DEVICE_ID_IBM_CALIOC2);
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	set_reg32(phb_offset(PHB, PHB_PAGE_MIG_DEBUG), PMR_SOFTSTOPFAULT);
	write_count = 0;
	tbl->chip_ops->tce_cache_blast(tbl);
	KT_EXPECT(!logged(tar_offset(PHB), tbl->tar_val));
	// Soft stop is left set: the sequence was abandoned before the hard stop.
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_PAGE_MIG_CTRL)), PMR_SOFTSTOP);
}

KTEST(calgary, calgary_flush_goes_on_when_the_bus_never_quiesces_and_restores_arbitration)
{
	StandIn s;
	iommu_table *tbl = s.bus_table(__kt);
	KT_ASSERT(tbl != nullptr);
	set_reg32(phb_offset(PHB, PHB_AER_OFFSET), 0x1234);
	// A bus that never quiesces: the flush goes on after 100 reads.
	set_reg64(split_queue_offset(PHB), 0);
	write_count = 0;
	tbl->chip_ops->tce_cache_blast(tbl);
	KT_ASSERT(write_count >= 3);
	KT_EXPECT_EQ(write_log[0].offset, phb_offset(PHB, PHB_AER_OFFSET));
	KT_EXPECT_EQ(write_log[0].value, 0ULL);
	KT_EXPECT_EQ(write_log[1].offset, tar_offset(PHB));
	KT_EXPECT_EQ(write_log[1].value, tbl->tar_val);
	KT_EXPECT_EQ(reg32(phb_offset(PHB, PHB_AER_OFFSET)), 0x1234u);
}

KTEST(calgary, firmware_table_of_an_unknown_version_stops_detection)
{
	static calgary_rules::RioDetails details;
	const struct {
		u8 table[3];
		int result;
	} cases[] = {{{4, 0, 0}, -ENOMEM}, {{3, 65, 0}, -ENOMEM}, {{3, 0, 0}, 0}, {{2, 0, 0}, 0},
		     {{3, 1, 0}, -ENOMEM}}; // the last one's record runs past the table
	for (const auto &c : cases)
		KT_EXPECT_EQ(calgary_index_rio_table(c.table, sizeof(c.table), &details), c.result);
}
