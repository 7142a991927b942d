// The AMD IOMMU's domains on QEMU's AMD IOMMU with an edu device (q35,
// "-device amd-iommu -device edu"): edu's DMA lands through a mapping of
// the DMA API and of the IOMMU API, and nowhere without one; the aperture's
// rules on DMA-API domains of the test's own; domain ids; the guest
// translation of a domain; and pass-through.
#include "../pci/standin_ktest.h"
#include "amd_iommu_domain.h"
#include "amd_iommu_types.h"

#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <varno/amd-iommu-v2.h>
#include <varno/amd-iommu.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/dma-mapping.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/iomap.h>
#include <varno/iommu.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/ktest_wait.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/mmu_notifier.h>
#include <varno/pci.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
// edu's DMA engine: source, destination, count and command registers, and
// its own buffer at device address 0x40000.
constexpr unsigned int EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88, EDU_DMA_CNT = 0x90, EDU_DMA_CMD = 0x98;
constexpr u32 EDU_DMA_RUN = 1, EDU_DMA_TO_RAM = 2;
constexpr u64 EDU_BUFFER = 0x40000;

// The edu device of the machine, enabled and mastering, for the scope.
class Edu {
public:
	Edu()
	{
		pdev_ = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
		if (!pdev_ || pci_enable_device(pdev_))
			return;
		enabled_ = true;
		pci_set_master(pdev_);
		regs_ = static_cast<u8 __iomem *>(pci_ioremap_bar(pdev_, 0));
	}
	~Edu()
	{
		if (regs_)
			iounmap(regs_);
		if (enabled_)
			pci_disable_device(pdev_);
		if (pdev_)
			pci_dev_put(pdev_);
	}
	Edu(const Edu &) = delete;
	Edu &operator=(const Edu &) = delete;

	bool ok() const { return regs_ != nullptr; }
	struct pci_dev *pdev() const { return pdev_; }
	struct device *dev() const { return &pdev_->dev; }

	// Runs one DMA transfer and waits until the device is done with it.
	bool dma(u64 src, u64 dst, u32 count, bool to_ram)
	{
		iowrite32(static_cast<u32>(src), regs_ + EDU_DMA_SRC);
		iowrite32(static_cast<u32>(dst), regs_ + EDU_DMA_DST);
		iowrite32(count, regs_ + EDU_DMA_CNT);
		iowrite32(EDU_DMA_RUN | (to_ram ? EDU_DMA_TO_RAM : 0), regs_ + EDU_DMA_CMD);
		return ktest_wait_bounded([this] { return !(ioread32(regs_ + EDU_DMA_CMD) & EDU_DMA_RUN); });
	}

private:
	struct pci_dev *pdev_ = nullptr;
	bool enabled_ = false;
	u8 __iomem *regs_ = nullptr;
};

u16 devid_of(struct pci_dev *pdev) { return static_cast<u16>((pdev->bus->number << 8) | pdev->devfn); }

// A DMA-API domain of the test's own, attached to nothing.
class TestDmaDomain {
public:
	TestDmaDomain() : dom(dma_ops_domain_alloc()) {}
	~TestDmaDomain() { dma_ops_domain_free(dom); }
	TestDmaDomain(const TestDmaDomain &) = delete;
	TestDmaDomain &operator=(const TestDmaDomain &) = delete;

	dma_addr_t map(struct device *dev, phys_addr_t paddr, size_t size, u64 mask, bool align = false)
	{
		SpinLockIrqSaveGuard guard(dom->domain.lock);
		return __map_single(dev, dom, paddr, size, DMA_BIDIRECTIONAL, align, mask);
	}
	void unmap(dma_addr_t addr, size_t size)
	{
		SpinLockIrqSaveGuard guard(dom->domain.lock);
		__unmap_single(dom, addr, size, DMA_BIDIRECTIONAL);
	}
	bool page_taken(u64 address) const
	{
		struct aperture_range *range = dom->aperture[amd_aperture::range_index(address)];
		return range && test_bit((address >> 12) % amd_aperture::RANGE_PAGES, range->bitmap);
	}
	struct dma_ops_domain *dom;
};

bool amd_iommu_running() { return amd_iommu_rlookup_table && !list_empty(&amd_iommu_list); }

#define NEED_AMD_IOMMU()                                                                   \
	do {                                                                               \
		if (!amd_iommu_running())                                                  \
			KT_SKIP("no AMD IOMMU (q35 with -device amd-iommu)");              \
	} while (0)

// The machine's edu device, enabled for the case.
#define NEED_EDU(name)                                                                     \
	Edu name;                                                                          \
	if (!name.ok())                                                                    \
	KT_SKIP("no edu device")

// Cases of translated devices: not with iommu=pt.
#define NEED_TRANSLATION()                                                                 \
	do {                                                                               \
		NEED_AMD_IOMMU();                                                          \
		if (iommu_pass_through)                                                    \
			KT_SKIP("devices pass through untranslated (iommu=pt)");           \
	} while (0)

} // namespace

KTEST(amd_iommu_domains, edu_dma_lands_through_a_mapping_and_nowhere_without_one)
{
	NEED_TRANSLATION();
	NEED_EDU(edu);
	struct device *dev = edu.dev();
	KT_ASSERT(check_device(dev));
	KT_ASSERT(dev->archdata.dma_ops == &amd_iommu_dma_ops);

	auto *out = static_cast<u8 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	auto *in = static_cast<u8 *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(out && in);
	for (unsigned int i = 0; i < 256; i++)
		out[i] = static_cast<u8>(i ^ 0x5a);
	const dma_addr_t src = dma_map_page(dev, virt_to_page(out), offset_in_page(out), 256, DMA_TO_DEVICE);
	const dma_addr_t dst = dma_map_page(dev, virt_to_page(in), offset_in_page(in), 256, DMA_FROM_DEVICE);
	KT_ASSERT(src && dst);
	// I/O addresses, not the buffers' physical ones.
	KT_EXPECT(src != __pa(out));
	KT_EXPECT(src < (1ULL << 28) && dst < (1ULL << 28));
	struct protection_domain *domain = get_dev_data(dev)->domain;
	KT_ASSERT(domain && dma_ops_domain_p(domain));
	const u16 devid = devid_of(edu.pdev());
	KT_EXPECT_EQ(amd_iommu_dev_table[devid].data[1] & DTE_DOMID_MASK, domain->id);

	KT_ASSERT(edu.dma(src, EDU_BUFFER, 256, false));
	KT_ASSERT(edu.dma(EDU_BUFFER, dst, 256, true));
	KT_EXPECT_EQ(memcmp(in, out, 256), 0);

	// Unmapped, the same write is refused and nothing lands. Lazily
	// flushed (the default), the IOMMU may still hold the translation
	// until the space is reused: the test flushes as a reuse would.
	// (QEMU's AMD IOMMU logs no event for a refused access, so memory is
	// what the test looks at.)
	dma_unmap_page(dev, dst, 256, DMA_FROM_DEVICE);
	if (!amd_iommu_unmap_flush) {
		SpinLockIrqSaveGuard guard(domain->lock);
		domain_flush_tlb_pde(domain);
		domain_flush_complete(domain);
	}
	memset(in, 0, 256);
	KT_ASSERT(edu.dma(EDU_BUFFER, dst, 256, true));
	KT_EXPECT_EQ(in[0], 0);
	KT_EXPECT_EQ(in[255], 0);
	// A mapping for the device only may be read, not written.
	auto *other = static_cast<u8 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(other != nullptr);
	memset(other, 0xee, 256);
	const dma_addr_t other_addr =
		dma_map_page(dev, virt_to_page(other), offset_in_page(other), 256, DMA_TO_DEVICE);
	KT_ASSERT(other_addr != 0);
	KT_ASSERT(edu.dma(other_addr, EDU_BUFFER, 256, false));
	KT_ASSERT(edu.dma(EDU_BUFFER, src, 256, true));
	KT_EXPECT_EQ(out[1], static_cast<u8>(1 ^ 0x5a));
	dma_unmap_page(dev, other_addr, 256, DMA_TO_DEVICE);
	dma_unmap_page(dev, src, 256, DMA_TO_DEVICE);
	kfree(other);

	// Coherent memory is mapped both ways.
	dma_addr_t handle = 0;
	auto *coherent = static_cast<u8 *>(dma_alloc_coherent(dev, 3 * PAGE_SIZE, &handle, GFP_KERNEL));
	KT_ASSERT(coherent != nullptr);
	KT_EXPECT_EQ(handle & (4 * PAGE_SIZE - 1), 0ULL); // aligned to its own size
	KT_ASSERT(edu.dma(EDU_BUFFER, handle + PAGE_SIZE, 256, true));
	KT_EXPECT_EQ(coherent[PAGE_SIZE], 0xee);
	KT_EXPECT_EQ(coherent[PAGE_SIZE + 255], 0xee);
	KT_EXPECT_EQ(coherent[PAGE_SIZE + 256], 0);
	dma_free_coherent(dev, 3 * PAGE_SIZE, coherent, handle);
	kfree(out);
	kfree(in);
}

KTEST(amd_iommu_domains, the_iommu_api_maps_every_page_size_and_grows_its_table)
{
	NEED_AMD_IOMMU();
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KT_ASSERT(dom != nullptr);
	auto *domain = static_cast<struct protection_domain *>(dom->priv);
	KT_EXPECT_EQ(domain->mode, PAGE_MODE_3_LEVEL);
	KT_EXPECT(dom->geometry.force_aperture);
	KT_EXPECT_EQ(dom->geometry.aperture_end, ~0ULL);
	KT_EXPECT_EQ(iommu_domain_has_cap(dom, IOMMU_CAP_CACHE_COHERENCY), 1);
	KT_EXPECT_EQ(iommu_domain_has_cap(dom, IOMMU_CAP_INTR_REMAP), irq_remapping_enabled ? 1 : 0);
	KT_EXPECT_EQ(iommu_domain_has_cap(dom, 3), 0);

	// 4 KiB, 8 KiB (two copies), 2 MiB and 1 GiB pages.
	KT_EXPECT_EQ(iommu_map(dom, 0x1000, 0x7000, 0x1000, IOMMU_READ), 0);
	KT_EXPECT_EQ(iommu_map(dom, 0x4000, 0x10000, 0x2000, IOMMU_READ | IOMMU_WRITE), 0);
	KT_EXPECT_EQ(iommu_map(dom, 0x200000, 0x600000, 0x200000, IOMMU_WRITE), 0);
	KT_EXPECT_EQ(iommu_map(dom, 0x40000000, 0x80000000, 0x40000000, IOMMU_READ), 0);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0x1234), 0x7234ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0x5010), 0x11010ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0x3ff000), 0x7ff000ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0x40000123), 0x80000123ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0x3000), 0ULL);
	// Over a present entry: busy, nothing changed.
	KT_EXPECT_EQ(iommu_map(dom, 0x1000, 0x9000, 0x1000, IOMMU_READ), -EBUSY);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0x1000), 0x7000ULL);
	// Beyond 512 GiB the table grows.
	KT_EXPECT(!domain->updated);
	KT_EXPECT_EQ(iommu_map(dom, 1UL << 39, 0x1000, 0x1000, IOMMU_READ), 0);
	KT_EXPECT_EQ(domain->mode, 4);
	KT_EXPECT(!domain->updated); // updated, and the device-table entries with it
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 1UL << 39), 0x1000ULL);
	// 8 KiB inside the 2 MiB page, from above its start: nothing.
	KT_EXPECT_EQ(iommu_unmap(dom, 0x202000, 0x2000), 0UL);
	KT_EXPECT_EQ(iommu_unmap(dom, 0x200000, 0x200000), 0x200000UL);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0x200000), 0ULL);
	KT_EXPECT_EQ(iommu_unmap(dom, 0x4000, 0x2000), 0x2000UL);
	iommu_domain_free(dom);
}

KTEST(amd_iommu_domains, an_iommu_api_domain_translates_the_device)
{
	NEED_TRANSLATION();
	NEED_EDU(edu);
	struct device *dev = edu.dev();
	struct protection_domain *dma_domain = get_domain(dev);
	KT_ASSERT(!IS_ERR(dma_domain));
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KT_ASSERT(dom != nullptr);
	KT_ASSERT_EQ(iommu_attach_device(dom, dev), 0);
	const u16 devid = devid_of(edu.pdev());
	auto *domain = static_cast<struct protection_domain *>(dom->priv);
	KT_EXPECT_EQ(amd_iommu_dev_table[devid].data[1] & DTE_DOMID_MASK, domain->id);
	KT_EXPECT_EQ((amd_iommu_dev_table[devid].data[0] >> DEV_ENTRY_MODE_SHIFT) & 7, 3ULL);
	KT_EXPECT_EQ(domain->dev_cnt, 1U);
	// DMA through the domain's own mapping.
	auto *buf = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
	KT_ASSERT(buf != nullptr);
	KT_ASSERT_EQ(iommu_map(dom, 0x123000, __pa(buf), PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
	memset(buf, 0xa5, 64);
	KT_ASSERT(edu.dma(0x123000, EDU_BUFFER, 64, false));
	memset(buf, 0, 64);
	KT_ASSERT(edu.dma(EDU_BUFFER, 0x123010, 16, true));
	KT_EXPECT_EQ(buf[0x10], 0xa5);
	KT_EXPECT_EQ(buf[0x1f], 0xa5);
	KT_EXPECT_EQ(buf[0x20], 0);
	// A table grown while the device is attached rewrites its entry.
	KT_ASSERT_EQ(iommu_map(dom, 1UL << 40, __pa(buf), PAGE_SIZE, IOMMU_READ), 0);
	KT_EXPECT_EQ((amd_iommu_dev_table[devid].data[0] >> DEV_ENTRY_MODE_SHIFT) & 7, 4ULL);
	iommu_detach_device(dom, dev);
	KT_EXPECT_EQ(domain->dev_cnt, 0U);
	// Detached, the device is blocked: valid, translating, mode 0.
	KT_EXPECT_EQ(amd_iommu_dev_table[devid].data[0] & 0x3ULL, 0x3ULL);
	KT_EXPECT_EQ((amd_iommu_dev_table[devid].data[0] >> DEV_ENTRY_MODE_SHIFT) & 7, 0ULL);
	iommu_domain_free(dom);
	free_page(reinterpret_cast<unsigned long>(buf));
	// Its DMA-API domain takes it back on the next mapping.
	KT_EXPECT(get_domain(dev) == dma_domain);
	KT_EXPECT(get_dev_data(dev)->domain == dma_domain);
}

KTEST(amd_iommu_domains, the_first_mapping_is_page_one_and_a_crossing_buffer_takes_two_pages)
{
	NEED_AMD_IOMMU();
	NEED_EDU(edu);
	TestDmaDomain d;
	KT_ASSERT(d.dom != nullptr);
	KT_EXPECT_EQ(d.dom->aperture_size, amd_aperture::RANGE_SIZE);
	KT_EXPECT(d.page_taken(0));
	const dma_addr_t first = d.map(edu.dev(), 0x5000fff, 2, ~0ULL);
	KT_EXPECT_EQ(first, 0x1fffULL);
	KT_EXPECT(d.page_taken(0x1000) && d.page_taken(0x2000));
	KT_EXPECT(!d.page_taken(0x3000));
	unsigned long size;
	u64 *pte = fetch_pte(&d.dom->domain, 0x2000, &size);
	KT_ASSERT(pte != nullptr);
	KT_EXPECT_EQ(*pte & IOMMU_PTE_ADDR_MASK, 0x5001000ULL);
	KT_EXPECT(*pte & IOMMU_PTE_IR);
	KT_EXPECT(*pte & IOMMU_PTE_IW);
	// Unmapping address 0 does nothing; unmapping frees the pages.
	d.unmap(0, PAGE_SIZE);
	KT_EXPECT(d.page_taken(0));
	d.unmap(first, 2);
	KT_EXPECT(!d.page_taken(0x1000) && !d.page_taken(0x2000));
	KT_EXPECT_EQ(*pte, 0ULL);
	// Freed behind the search point: the next search goes on, and a
	// flush is due before the space is used again.
	KT_EXPECT_EQ(d.map(edu.dev(), 0x6000000, PAGE_SIZE, ~0ULL), 0x3000ULL);
}

KTEST(amd_iommu_domains, sizes_no_range_can_hold_map_and_unmap_nothing)
{
	NEED_AMD_IOMMU();
	NEED_EDU(edu);
	TestDmaDomain d;
	KT_ASSERT(d.dom != nullptr);
	// 2^32 pages do not fit a range, nor in 32 bits: refused at once,
	// without growing the aperture.
	KT_EXPECT_EQ(d.map(edu.dev(), 0x5000000, 1ULL << 44, ~0ULL), 0ULL);
	KT_EXPECT_EQ(d.map(edu.dev(), 0x5000000, amd_aperture::RANGE_SIZE + 1, ~0ULL), 0ULL);
	KT_EXPECT_EQ(d.dom->aperture_size, amd_aperture::RANGE_SIZE);
	const dma_addr_t a = d.map(edu.dev(), 0x5000000, PAGE_SIZE, ~0ULL);
	KT_ASSERT_EQ(a, 0x1000ULL);
	{
		SpinLockIrqSaveGuard guard(d.dom->domain.lock);
		KT_ASSERT_EQ(alloc_new_range(d.dom, false, GFP_ATOMIC), 0);
	}
	unsigned long size;
	u64 *pte = fetch_pte(&d.dom->domain, a, &size);
	KT_ASSERT(pte != nullptr);
	// A size whose end wraps around, and one that runs into the next
	// range: neither was handed out, and the mapping stays.
	d.unmap(a, ~0UL - a + 2);
	d.unmap(a, amd_aperture::RANGE_SIZE);
	KT_EXPECT(d.page_taken(a));
	KT_EXPECT(amd_pgtable::pte_present(*pte));
	d.unmap(a, PAGE_SIZE);
	KT_EXPECT(!d.page_taken(a));
	KT_EXPECT_EQ(*pte, 0ULL);
	// No coherent buffer larger than the whole aperture.
	dma_addr_t handle = 0;
	KT_EXPECT(amd_iommu_dma_ops.alloc(edu.dev(), ~0UL, &handle, GFP_KERNEL, nullptr) == nullptr);
	KT_EXPECT(amd_iommu_dma_ops.alloc(edu.dev(), amd_aperture::MAX_SIZE + 1, &handle, GFP_KERNEL, nullptr) ==
		  nullptr);
}

KTEST(amd_iommu_domains, a_24_bit_mask_is_served_below_16_mib_only)
{
	NEED_AMD_IOMMU();
	NEED_EDU(edu);
	TestDmaDomain d;
	KT_ASSERT(d.dom != nullptr);
	const u64 mask = (1ULL << 24) - 1;
	// 16 MiB in 1 MiB pieces: all below the mask until none is left.
	dma_addr_t last = 0;
	int mapped = 0;
	for (;;) {
		const dma_addr_t a = d.map(edu.dev(), 0x1000000, 0x100000, mask);
		if (!a)
			break;
		KT_EXPECT(a + 0x100000 - 1 <= mask);
		last = a;
		mapped++;
		KT_ASSERT(mapped < 32);
	}
	KT_EXPECT(mapped >= 14);
	KT_EXPECT(last != 0);
}

KTEST(amd_iommu_domains, the_interrupt_window_is_never_handed_out_and_growth_ends_at_4_gib)
{
	NEED_AMD_IOMMU();
	NEED_EDU(edu);
	TestDmaDomain d;
	KT_ASSERT(d.dom != nullptr);
	// Fill every range as it comes: each mapping needs a new one.
	int ranges = 1;
	for (;;) {
		for (auto *range : d.dom->aperture)
			if (range)
				bitmap_fill(range->bitmap, amd_aperture::RANGE_PAGES);
		const dma_addr_t a = d.map(edu.dev(), 0x1000000, 0x100000, ~0ULL);
		if (!a)
			break;
		ranges++;
		KT_ASSERT(ranges <= 32);
		KT_EXPECT_EQ(a, static_cast<u64>(ranges - 1) * amd_aperture::RANGE_SIZE);
	}
	KT_EXPECT_EQ(ranges, 32);
	KT_EXPECT_EQ(d.dom->aperture_size, amd_aperture::MAX_SIZE);

	// In a fresh domain grown to 4 GiB the 16 pages at 0xfee00000 are
	// taken, the ones around them are not.
	TestDmaDomain fresh;
	KT_ASSERT(fresh.dom != nullptr);
	{
		SpinLockIrqSaveGuard guard(fresh.dom->domain.lock);
		while (fresh.dom->aperture_size < amd_aperture::MAX_SIZE)
			KT_ASSERT_EQ(alloc_new_range(fresh.dom, false, GFP_ATOMIC), 0);
		KT_EXPECT_EQ(alloc_new_range(fresh.dom, false, GFP_ATOMIC), -ENOMEM);
	}
	for (u64 a = 0xfee00000; a < 0xfee10000; a += PAGE_SIZE)
		KT_EXPECT(fresh.page_taken(a));
	KT_EXPECT(!fresh.page_taken(0xfedff000));
	KT_EXPECT(!fresh.page_taken(0xfee10000));
}

KTEST(amd_iommu_domains, domain_ids_run_out_after_65535)
{
	NEED_AMD_IOMMU();
	const unsigned long in_use = static_cast<unsigned long>(bitmap_weight(amd_iommu_pd_alloc_bitmap, MAX_DOMAIN_ID));
	KT_ASSERT(in_use >= 1); // id 0 is never handed out
	auto **domains = static_cast<struct protection_domain **>(
		kcalloc(MAX_DOMAIN_ID, sizeof(struct protection_domain *), GFP_KERNEL));
	KT_ASSERT(domains != nullptr);
	unsigned int n = 0;
	while (n < MAX_DOMAIN_ID) {
		struct protection_domain *d = protection_domain_alloc();
		if (!d)
			break;
		KT_EXPECT(d->id >= 1);
		domains[n++] = d;
	}
	KT_EXPECT_EQ(n + in_use, static_cast<unsigned long>(MAX_DOMAIN_ID));
	KT_EXPECT(protection_domain_alloc() == nullptr);
	for (unsigned int i = 0; i < n; i++)
		protection_domain_free(domains[i]);
	kfree(domains);
	struct protection_domain *again = protection_domain_alloc();
	KT_EXPECT(again != nullptr);
	protection_domain_free(again);
	KT_EXPECT_EQ(static_cast<unsigned long>(bitmap_weight(amd_iommu_pd_alloc_bitmap, MAX_DOMAIN_ID)), in_use);
}

KTEST(amd_iommu_domains, guest_translation_of_a_domain)
{
	NEED_AMD_IOMMU();
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KT_ASSERT(dom != nullptr);
	auto *domain = static_cast<struct protection_domain *>(dom->priv);
	// Directly mapped without guest translation, it has no CR3 table.
	struct iommu_domain *plain = iommu_domain_alloc(&pci_bus_type);
	KT_ASSERT(plain != nullptr);
	amd_iommu_domain_direct_map(plain);
	KT_EXPECT_EQ(amd_iommu_domain_set_gcr3(plain, 1, 0x12345000), -EINVAL);
	KT_EXPECT_EQ(amd_iommu_domain_clear_gcr3(plain, 1), -EINVAL);
	iommu_domain_free(plain);
	KT_EXPECT_EQ(amd_iommu_domain_enable_v2(dom, 0), -EINVAL);
	KT_EXPECT_EQ(amd_iommu_domain_enable_v2(dom, 65537), -EINVAL);
	if (amd_iommu_max_glx_val < 0) {
		KT_EXPECT_EQ(amd_iommu_domain_enable_v2(dom, 512), -EINVAL);
		iommu_domain_free(dom);
		KT_SKIP("the IOMMU has no guest translation");
	}
	// 513 PASIDs need one level more than the IOMMU may allow.
	const int want = amd_iommu_max_glx_val >= 1 ? 513 : 512;
	KT_ASSERT_EQ(amd_iommu_domain_enable_v2(dom, want), 0);
	KT_EXPECT(domain->flags & PD_IOMMUV2_MASK);
	KT_EXPECT_EQ(domain->glx, want > 512 ? 1 : 0);
	KT_EXPECT_EQ(amd_iommu_domain_enable_v2(dom, want), -EBUSY);
	// Only a directly mapped domain takes CR3 entries.
	KT_EXPECT_EQ(amd_iommu_domain_set_gcr3(dom, 1, 0x12345000), -EINVAL);
	amd_iommu_domain_direct_map(dom);
	KT_EXPECT_EQ(domain->mode, PAGE_MODE_NONE);
	KT_EXPECT(domain->pt_root == nullptr);
	KT_EXPECT_EQ(iommu_iova_to_phys(dom, 0xabc000), 0xabc000ULL);
	const int pasid = want > 512 ? 0x201 : 0x1ff;
	KT_EXPECT_EQ(amd_iommu_domain_set_gcr3(dom, pasid, 0x12345678), 0);
	u64 *slot = amd_pgtable::gcr3_slot<AmdKernelTables>(domain->gcr3_tbl, domain->glx, pasid, false, 0);
	KT_ASSERT(slot != nullptr);
	KT_EXPECT_EQ(*slot, 0x12345000ULL | 1);
	KT_EXPECT_EQ(amd_iommu_flush_tlb(dom, pasid), 0);
	KT_EXPECT_EQ(amd_iommu_flush_page(dom, pasid, 0x1000), 0);
	KT_EXPECT_EQ(amd_iommu_domain_clear_gcr3(dom, pasid), 0);
	KT_EXPECT_EQ(*slot, 0ULL);
	// A PASID whose level was never made clears to nothing.
	KT_EXPECT_EQ(amd_iommu_domain_clear_gcr3(dom, want > 512 ? 0x3ff : 0x10), 0);
	iommu_domain_free(dom);
}

KTEST(amd_iommu_domains, pasid_binding_needs_a_device_with_ats_pri_and_pasid)
{
	NEED_AMD_IOMMU();
	NEED_EDU(edu);
	struct pci_dev *pdev = edu.pdev();
	if (!amd_iommu_v2_supported()) {
		KT_EXPECT_EQ(amd_iommu_init_device(pdev, 512), -ENODEV);
		KT_EXPECT_EQ(amd_iommu_bind_pasid(pdev, 0, current), -ENODEV);
		struct amd_iommu_device_info info;
		KT_EXPECT_EQ(amd_iommu_device_info(pdev, &info), -EINVAL);
		KT_SKIP("no IOMMU with guest translation and page requests");
	}
	struct amd_iommu_device_info info;
	KT_EXPECT_EQ(amd_iommu_device_info(nullptr, &info), -EINVAL);
	KT_ASSERT_EQ(amd_iommu_device_info(pdev, &info), 0);
	KT_EXPECT_EQ(info.flags, 0U); // edu has none of the capabilities
	KT_EXPECT_EQ(amd_iommu_init_device(pdev, 65537), -EINVAL);
	KT_EXPECT_EQ(amd_iommu_init_device(pdev, 0), -EINVAL);
	// edu is no v2 device: the attachment fails and everything is undone.
	struct protection_domain *before = get_domain(&pdev->dev);
	KT_EXPECT_EQ(amd_iommu_init_device(pdev, 512), -EINVAL);
	// Detached by the attempt, the device finds its DMA-API domain again.
	KT_EXPECT(get_domain(&pdev->dev) == before);
	KT_EXPECT_EQ(amd_iommu_set_invalid_ppr_cb(pdev, nullptr), -EINVAL);
	KT_EXPECT_EQ(amd_iommu_set_invalidate_ctx_cb(pdev, nullptr), -EINVAL);
	KT_EXPECT_EQ(amd_iommu_bind_pasid(pdev, 0, current), -EINVAL);
	KT_EXPECT(amd_iommu_get_v2_domain(pdev) == nullptr);
	amd_iommu_unbind_pasid(pdev, 0);
	amd_iommu_free_device(pdev);
}

KTEST(amd_iommu_domains, pass_through_devices_reach_memory_untranslated)
{
	NEED_AMD_IOMMU();
	if (!iommu_pass_through)
		KT_SKIP("needs iommu=pt");
	NEED_EDU(edu);
	struct device *dev = edu.dev();
	KT_ASSERT(get_dev_data(dev) != nullptr);
	KT_EXPECT(get_dev_data(dev)->passthrough);
	KT_EXPECT(get_dev_data(dev)->domain == pt_domain);
	KT_EXPECT(get_dma_ops(dev) != &amd_iommu_dma_ops);
	const u16 devid = devid_of(edu.pdev());
	KT_EXPECT_EQ((amd_iommu_dev_table[devid].data[0] >> DEV_ENTRY_MODE_SHIFT) & 7, 0ULL);
	// Physical addresses reach memory; edu sees only 28 bits of them.
	auto *buf = reinterpret_cast<u8 *>(__get_free_pages(gfp_t{GFP_KERNEL} | GFP_DMA, 0));
	KT_ASSERT(buf != nullptr);
	memset(buf, 0x3c, 64);
	const dma_addr_t addr = dma_map_page(dev, virt_to_page(buf), 0, 64, DMA_BIDIRECTIONAL);
	KT_EXPECT_EQ(addr, static_cast<dma_addr_t>(__pa(buf)));
	KT_ASSERT(edu.dma(addr, EDU_BUFFER, 64, false));
	memset(buf, 0, 64);
	KT_ASSERT(edu.dma(EDU_BUFFER, addr + 32, 32, true));
	KT_EXPECT_EQ(buf[32], 0x3c);
	KT_EXPECT_EQ(buf[0], 0);
	free_page(reinterpret_cast<unsigned long>(buf));
}

namespace {

// A device id an IOMMU serves that has no PCI device: an alias for the
// test's devices. 0 when there is none.
u16 free_served_devid()
{
	for (unsigned int id = amd_iommu_last_bdf; id > 0; id--) {
		if (!amd_iommu_rlookup_table[id])
			continue;
		struct pci_dev *pdev = pci_get_domain_bus_and_slot(0, id >> 8, id & 0xff);
		if (!pdev)
			return static_cast<u16>(id);
		pci_dev_put(pdev);
	}
	return 0;
}

} // namespace

KTEST(amd_iommu_domains, devices_aliased_to_one_id_attach_it_together)
{
	NEED_TRANSLATION();
	struct pci_dev *first = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	struct pci_dev *second = first ? pci_get_device(EDU_VENDOR, EDU_DEVICE, first) : nullptr;
	if (!second) {
		pci_dev_put(first);
		KT_SKIP("needs two edu devices");
	}
	pci_dev_get(first);
	const u16 alias_id = free_served_devid();
	struct iommu_dev_data *a = get_dev_data(&first->dev), *b = get_dev_data(&second->dev);
	struct iommu_dev_data *alias = alias_id ? find_dev_data(alias_id) : nullptr;
	if (!alias || !a || !b) {
		pci_dev_put(first);
		pci_dev_put(second);
		KT_SKIP("no free device id served by the IOMMU");
	}
	struct iommu_domain *d1 = iommu_domain_alloc(&pci_bus_type), *d2 = iommu_domain_alloc(&pci_bus_type);
	KT_ASSERT(d1 && d2);
	auto *p1 = static_cast<struct protection_domain *>(d1->priv);
	// Both devices seen through one requester id, as a bridge would.
	detach_device(&first->dev);
	detach_device(&second->dev);
	a->alias_data = alias;
	b->alias_data = alias;

	KT_EXPECT_EQ(iommu_attach_device(d1, &first->dev), 0);
	KT_EXPECT(alias->domain == p1);
	KT_EXPECT_EQ(atomic_read(&alias->bind), 1);
	KT_EXPECT_EQ(amd_iommu_dev_table[alias_id].data[1] & DTE_DOMID_MASK, p1->id);
	// The alias belongs to another domain: the second device cannot go
	// elsewhere.
	KT_EXPECT_EQ(iommu_attach_device(d2, &second->dev), -EBUSY);
	KT_EXPECT(b->domain == nullptr);
	// Both in one domain: the alias goes only with the last of them.
	KT_EXPECT_EQ(iommu_attach_device(d1, &second->dev), 0);
	KT_EXPECT_EQ(atomic_read(&alias->bind), 2);
	iommu_detach_device(d1, &first->dev);
	KT_EXPECT(a->domain == nullptr);
	KT_EXPECT(alias->domain == p1);
	iommu_detach_device(d1, &second->dev);
	KT_EXPECT(alias->domain == nullptr);
	KT_EXPECT_EQ(p1->dev_cnt, 0U);

	a->alias_data = nullptr;
	b->alias_data = nullptr;
	atomic_set(&a->bind, 0);
	atomic_set(&b->bind, 0);
	iommu_domain_free(d1);
	iommu_domain_free(d2);
	KT_EXPECT(!IS_ERR(get_domain(&first->dev)));
	KT_EXPECT(!IS_ERR(get_domain(&second->dev)));
	pci_dev_put(first);
	pci_dev_put(second);
}

namespace {

// A function of the PCI stand-in bus with the ATS, PRI and PASID
// capabilities (512 PASIDs, execute permission), seen by the IOMMU driver
// as a PCI device of a device id it serves, marked pass-through as such a
// device is when it arrives. ok() is false when the IOMMU serves no such
// id or has no guest translation.
class V2Standin {
public:
	static constexpr int ATS = 0x100, PRI = 0x110, PASID = 0x120;

	explicit V2Standin(unsigned int devfn) : fn_(devfn)
	{
		pdev = fn_.dev();
		if (!pdev || !fn_.added() || !amd_iommu_v2_supported())
			return;
		// The stand-in's functions take the ids of free functions of
		// the IOMMU's own bus (0): QEMU's IOMMU serves that bus alone.
		if (struct pci_dev *taken = pci_get_domain_bus_and_slot(0, 0, devfn)) {
			pci_dev_put(taken);
			return;
		}
		pci_standin::bus.number = 0;
		devid = static_cast<u16>(devfn);
		if (devid > amd_iommu_last_bdf || !amd_iommu_rlookup_table[devid] ||
		    !amd_iommu_rlookup_table[devid]->is_iommu_v2)
			return;
		fn_.set_config(PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
		pci_standin::add_ext_capability(devfn, ATS, PCI_EXT_CAP_ID_ATS);
		pci_standin::add_ext_capability(devfn, PRI, PCI_EXT_CAP_ID_PRI);
		fn_.set_config(PRI + PCI_PRI_STATUS, 2, PCI_PRI_STATUS_STOPPED);
		fn_.set_config(PRI + PCI_PRI_MAX_REQ, 4, 32);
		pci_standin::add_ext_capability(devfn, PASID, PCI_EXT_CAP_ID_PASID);
		fn_.set_config(PASID + PCI_PASID_CAP, 2, (9u << 8) | PCI_PASID_CAP_EXEC);
		pdev->dma_mask = ~0ULL;
		pdev->dev.dma_mask = &pdev->dma_mask;
		pdev->dev.coherent_dma_mask = ~0ULL;
		pdev->dev.bus = &pci_bus_type;
		if (iommu_init_device(&pdev->dev)) {
			pdev->dev.bus = nullptr;
			return;
		}
		dev_data = get_dev_data(&pdev->dev);
		dev_data->passthrough = true;
		ok_ = dev_data->iommu_v2;
	}
	~V2Standin()
	{
		if (!dev_data)
			return;
		detach_device(&pdev->dev);
		dev_data->alias_data = nullptr;
		dev_data->passthrough = false;
		atomic_set(&dev_data->bind, 0);
		iommu_group_remove_device(&pdev->dev);
		pdev->dev.archdata.iommu = nullptr;
		pdev->dev.bus = nullptr;
	}
	V2Standin(const V2Standin &) = delete;
	V2Standin &operator=(const V2Standin &) = delete;

	bool ok() const { return ok_; }
	// The control register of a capability.
	u16 control(int cap) const
	{
		return static_cast<u16>(fn_.config(cap + (cap == PRI ? PCI_PRI_CTRL : PCI_PASID_CTRL), 2));
	}

	struct pci_dev *pdev = nullptr;
	struct iommu_dev_data *dev_data = nullptr;
	u16 devid = 0;

private:
	pci_standin::Function fn_;
	bool ok_ = false;
};

#define NEED_V2_STANDIN(name, devfn)                                                        \
	NEED_AMD_IOMMU();                                                                  \
	V2Standin name(devfn);                                                             \
	if (!name.ok())                                                                    \
	KT_SKIP("no IOMMU with guest translation serving a free function of bus 0")

// What a driver's address-space callback saw, per PASID.
constinit int ctx_calls[16];

void count_ctx(struct pci_dev *, int pasid) { ctx_calls[pasid & 15]++; }

// A driver that unbinds the PASID whose address space goes away.
void count_ctx_and_unbind(struct pci_dev *pdev, int pasid)
{
	ctx_calls[pasid & 15]++;
	amd_iommu_unbind_pasid(pdev, pasid);
}

// The PASID's entry in the guest CR3 table of the device's domain.
u64 gcr3_of(struct pci_dev *pdev, int pasid)
{
	struct iommu_domain *dom = amd_iommu_get_v2_domain(pdev);
	if (!dom)
		return ~0ULL;
	auto *domain = static_cast<struct protection_domain *>(dom->priv);
	u64 *slot = amd_pgtable::gcr3_slot<AmdKernelTables>(domain->gcr3_tbl, domain->glx, pasid, false, 0);
	return slot ? *slot : 0;
}

u64 gcr3_entry(struct mm_struct *mm) { return (__pa(mm->pgd) & PAGE_MASK) | 1; }

// Whether a notifier still follows the address space.
bool followed(struct mm_struct *mm) { return mm_has_notifiers(mm) && !hlist_empty(&mm->mmu_notifier_mm->list); }

// Lets the process thread stand for a user task while it binds: kernel
// threads' address spaces are never handed out.
class AsUserProcess {
public:
	[[nodiscard]] AsUserProcess() : was_kthread_(current->flags & PF_KTHREAD) { current->flags &= ~PF_KTHREAD; }
	~AsUserProcess() { current->flags |= was_kthread_; }
	AsUserProcess(const AsUserProcess &) = delete;
	AsUserProcess &operator=(const AsUserProcess &) = delete;

private:
	unsigned int was_kthread_;
};

int bind_current(struct pci_dev *pdev, int pasid)
{
	AsUserProcess user;
	return amd_iommu_bind_pasid(pdev, pasid, current);
}

// A process with an address space of its own, bound to PASIDs; at its end
// the address space loses its last user, as at the process's exit, with
// the bindings still in place.
struct BoundProcess {
	V2Standin *fn;
	int exit_bound;	       // the PASID left bound at the exit, -1 for none
	bool free_device;      // the device's state is freed while the process lives
	struct mm_struct *mm;  // pinned for the test once the body made it
	struct task_struct *task; // the process, with a reference for the test

	// Every binding holds the process: once the test's reference is the
	// last, every binding's state was freed.
	bool bindings_freed() const { return atomic_read(&task->usage) == 1; }
	void done()
	{
		put_task_struct(task);
		mmdrop(mm);
	}
};

void bound_process_body(struct ktest *__kt, void *arg)
{
	auto *p = static_cast<BoundProcess *>(arg);
	struct pci_dev *pdev = p->fn->pdev;
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(mm != nullptr);
	use_mm(mm);
	arch_pick_mmap_layout(mm);
	mmgrab(mm);
	p->mm = mm;
	get_task_struct(current);
	p->task = current;
	ctx_calls[3] = 0;

	// Bound, a second binding of the PASID fails and leaves it as it is;
	// unbound, the driver hears of it once and the notifier goes.
	KT_ASSERT_EQ(bind_current(pdev, 3), 0);
	KT_EXPECT(followed(mm));
	KT_EXPECT_EQ(gcr3_of(pdev, 3), gcr3_entry(mm));
	KT_EXPECT_EQ(bind_current(pdev, 3), -ENOMEM);
	KT_EXPECT_EQ(gcr3_of(pdev, 3), gcr3_entry(mm));
	KT_EXPECT_EQ(bind_current(pdev, 512), -EINVAL);
	amd_iommu_unbind_pasid(pdev, 3);
	KT_EXPECT_EQ(ctx_calls[3], 1);
	KT_EXPECT_EQ(gcr3_of(pdev, 3), 0ULL);
	KT_EXPECT(!followed(mm));
	amd_iommu_unbind_pasid(pdev, 3);
	KT_EXPECT_EQ(ctx_calls[3], 1);

	if (p->free_device) {
		KT_ASSERT_EQ(bind_current(pdev, 6), 0);
		amd_iommu_free_device(pdev);
		KT_EXPECT_EQ(ctx_calls[6], 1);
		KT_EXPECT(!followed(mm));
		KT_EXPECT(amd_iommu_get_v2_domain(pdev) == nullptr);
	}
	if (p->exit_bound >= 0)
		KT_ASSERT_EQ(bind_current(pdev, p->exit_bound), 0);
	// The last user goes, as the exit's own does (exit_mm).
	unuse_mm(mm);
	mmput(mm);
}

} // namespace

KTEST(amd_iommu_domains, a_pasid_bound_to_a_process_is_released_once_whoever_ends_it)
{
	NEED_V2_STANDIN(fn, 3);
	memset(ctx_calls, 0, sizeof(ctx_calls));
	struct amd_iommu_device_info info;
	KT_ASSERT_EQ(amd_iommu_device_info(fn.pdev, &info), 0);
	KT_EXPECT_EQ(info.flags, AMD_IOMMU_DEVICE_FLAG_ATS_SUP | AMD_IOMMU_DEVICE_FLAG_PRI_SUP |
					 AMD_IOMMU_DEVICE_FLAG_PASID_SUP | AMD_IOMMU_DEVICE_FLAG_EXEC_SUP);
	KT_EXPECT_EQ(info.max_pasids, 512);

	KT_ASSERT_EQ(amd_iommu_init_device(fn.pdev, 512), 0);
	KT_EXPECT_EQ(amd_iommu_init_device(fn.pdev, 512), -EBUSY);
	KT_EXPECT(fn.control(V2Standin::PASID) & PCI_PASID_CTRL_ENABLE);
	KT_EXPECT(fn.control(V2Standin::PRI) & PCI_PRI_CTRL_ENABLE);
	KT_EXPECT(fn.control(V2Standin::ATS) & PCI_ATS_CTRL_ENABLE);
	KT_EXPECT(fn.dev_data->ats.enabled);
	KT_EXPECT_EQ(amd_iommu_set_invalidate_ctx_cb(fn.pdev, count_ctx), 0);

	// The process exits with PASID 4 bound: its address space's end
	// releases the binding, once, and its state is freed.
	BoundProcess p = {&fn, 4, false, nullptr, nullptr};
	ktest_run_in_process(KT_CURRENT, bound_process_body, &p);
	KT_ASSERT(p.task != nullptr);
	KT_EXPECT(ktest_wait_bounded([&] { return p.bindings_freed(); }));
	KT_EXPECT(!followed(p.mm));
	KT_EXPECT_EQ(ctx_calls[4], 1);
	KT_EXPECT_EQ(gcr3_of(fn.pdev, 4), 0ULL);
	amd_iommu_unbind_pasid(fn.pdev, 4);
	KT_EXPECT_EQ(ctx_calls[4], 1);
	p.done();

	// A driver that unbinds from the callback while the address space
	// ends: the end still releases it once.
	KT_EXPECT_EQ(amd_iommu_set_invalidate_ctx_cb(fn.pdev, count_ctx_and_unbind), 0);
	p = {&fn, 5, false, nullptr, nullptr};
	ktest_run_in_process(KT_CURRENT, bound_process_body, &p);
	KT_ASSERT(p.task != nullptr);
	KT_EXPECT(ktest_wait_bounded([&] { return p.bindings_freed(); }));
	KT_EXPECT_EQ(ctx_calls[5], 1);
	KT_EXPECT_EQ(gcr3_of(fn.pdev, 5), 0ULL);
	p.done();

	// The device's state freed under a live binding unbinds it; the
	// exit then has nothing left to release.
	KT_EXPECT_EQ(amd_iommu_set_invalidate_ctx_cb(fn.pdev, count_ctx), 0);
	p = {&fn, -1, true, nullptr, nullptr};
	ktest_run_in_process(KT_CURRENT, bound_process_body, &p);
	KT_ASSERT(p.task != nullptr);
	KT_EXPECT(ktest_wait_bounded([&] { return p.bindings_freed(); }));
	KT_EXPECT_EQ(ctx_calls[6], 1);
	p.done();
	// Detached, the device's PASID, PRI and ATS are off again.
	KT_EXPECT(!(fn.control(V2Standin::PASID) & PCI_PASID_CTRL_ENABLE));
	KT_EXPECT(!(fn.control(V2Standin::PRI) & PCI_PRI_CTRL_ENABLE));
	KT_EXPECT(!(fn.control(V2Standin::ATS) & PCI_ATS_CTRL_ENABLE));
	KT_EXPECT(!fn.dev_data->ats.enabled);
}

KTEST(amd_iommu_domains, a_failed_guest_attachment_switches_the_capabilities_off_again)
{
	NEED_V2_STANDIN(fn, 3);
	V2Standin other_fn(4);
	KT_ASSERT(other_fn.ok());
	const u16 alias_id = free_served_devid();
	if (!alias_id || alias_id == fn.devid || alias_id == other_fn.devid)
		KT_SKIP("no free device id served by the IOMMU");
	struct iommu_dev_data *alias = find_dev_data(alias_id);
	KT_ASSERT(alias != nullptr);
	struct iommu_domain *other = iommu_domain_alloc(&pci_bus_type);
	KT_ASSERT(other != nullptr);
	// Both functions seen through one requester id, which the other
	// function takes into a domain of its own.
	fn.dev_data->alias_data = alias;
	other_fn.dev_data->alias_data = alias;
	KT_ASSERT_EQ(iommu_attach_device(other, &other_fn.pdev->dev), 0);
	KT_EXPECT_EQ(amd_iommu_init_device(fn.pdev, 512), -EBUSY);
	KT_EXPECT(!(fn.control(V2Standin::PASID) & PCI_PASID_CTRL_ENABLE));
	KT_EXPECT(!(fn.control(V2Standin::PRI) & PCI_PRI_CTRL_ENABLE));
	KT_EXPECT(!(fn.control(V2Standin::ATS) & PCI_ATS_CTRL_ENABLE));
	KT_EXPECT(fn.pdev->ats == nullptr);
	KT_EXPECT(!fn.dev_data->ats.enabled);
	iommu_detach_device(other, &other_fn.pdev->dev);
	iommu_domain_free(other);
	// Its alias free again, the device attaches.
	fn.dev_data->alias_data = nullptr;
	other_fn.dev_data->alias_data = nullptr;
	KT_EXPECT_EQ(amd_iommu_init_device(fn.pdev, 512), 0);
	KT_EXPECT(amd_iommu_get_v2_domain(fn.pdev) != nullptr);
	amd_iommu_free_device(fn.pdev);
}
