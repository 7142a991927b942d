// I/O accessors over memory and port cookies, the bad-access report and
// its limit, and the managed and PCI mappings over stand-in device-model,
// PCI and remapping layers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "kapi.h"
#include "libextra_kernel.h"
#include "printk_lines.h"

struct device {
	const char *name;
	struct record {
		dr_release_t release;
		void *data;
	};
	std::vector<record> records;
	void detach()
	{
		while (!records.empty()) {
			record r = records.back();
			records.pop_back();
			r.release(this, r.data);
			std::free(r.data);
		}
	}
};

struct pci_dev {
	device dev;
	resource_size_t start[17], len[17];
	unsigned long flags[17];
	bool requested[17];
};

namespace {
std::vector<std::pair<u16, unsigned>> port_reads;
std::vector<std::pair<u16, unsigned>> port_writes;
std::vector<std::pair<resource_size_t, unsigned long>> remapped;
std::vector<const volatile void *> unmapped;
unsigned char fake_mmio[1 << 16] __attribute__((aligned(4096)));
} // namespace

extern "C" {
u8 host_inb(u16 port)
{
	port_reads.push_back({port, 8});
	return 0x42;
}
u16 host_inw(u16 port)
{
	port_reads.push_back({port, 16});
	return 0x1234;
}
u32 host_inl(u16 port)
{
	port_reads.push_back({port, 32});
	return 0x12345678;
}
void host_outb(u8 v, u16 port) { port_writes.push_back({port, v}); }
void host_outw(u16 v, u16 port) { port_writes.push_back({port, v}); }
void host_outl(u32 v, u16 port) { port_writes.push_back({port, v}); }

void __iomem *ioremap_nocache(resource_size_t offset, unsigned long size)
{
	remapped.push_back({offset, size});
	return fake_mmio + (offset & 0xfff);
}
void iounmap(volatile void __iomem *addr) { unmapped.push_back(addr); }
const char *dev_name(const struct device *dev) { return dev->name; }
struct device *pci_dev_to_device(struct pci_dev *pdev) { return &pdev->dev; }
resource_size_t pci_bar_start(struct pci_dev *pdev, int bar) { return pdev->start[bar]; }
resource_size_t pci_bar_len(struct pci_dev *pdev, int bar) { return pdev->len[bar]; }
unsigned long pci_bar_flags(struct pci_dev *pdev, int bar) { return pdev->flags[bar]; }
int pci_request_region(struct pci_dev *pdev, int bar, const char *)
{
	if (pdev->requested[bar])
		return -EBUSY;
	pdev->requested[bar] = true;
	return 0;
}
void pci_release_region(struct pci_dev *pdev, int bar) { pdev->requested[bar] = false; }

struct devres_header {
	dr_release_t release;
};
void *devres_alloc(dr_release_t release, size_t size, gfp_t)
{
	auto *h = static_cast<devres_header *>(std::calloc(1, sizeof(devres_header) + size));
	h->release = release;
	return h + 1;
}
void devres_free(void *res) { std::free(static_cast<devres_header *>(res) - 1); }
void devres_add(struct device *dev, void *res)
{
	auto *h = static_cast<devres_header *>(res) - 1;
	dev->records.push_back({[](struct device *d, void *data) {
					auto *hh = static_cast<devres_header *>(data);
					hh->release(d, hh + 1);
				},
				h});
}
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	for (auto &r : dev->records) {
		auto *h = static_cast<devres_header *>(r.data);
		if (h->release == release && (!match || match(dev, h + 1, match_data)))
			return h + 1;
	}
	return nullptr;
}
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	for (auto it = dev->records.begin(); it != dev->records.end(); ++it) {
		auto *h = static_cast<devres_header *>(it->data);
		if (h->release == release && (!match || match(dev, h + 1, match_data))) {
			std::free(h);
			dev->records.erase(it);
			return 0;
		}
	}
	return -ENOENT;
}
}

TEST(IoAccessors, MemoryCookies)
{
	unsigned char reg[8] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
	void *cookie = reg;
	ASSERT_GE(reinterpret_cast<unsigned long>(cookie), PIO_RESERVED);
	EXPECT_EQ(ioread32be(cookie), 0x12345678u);
	EXPECT_EQ(ioread32(cookie), 0x78563412u);
	EXPECT_EQ(ioread16be(cookie), 0x1234u);
	EXPECT_EQ(ioread8(cookie), 0x12u);
	iowrite32be(0xa1b2c3d4, reg + 4);
	EXPECT_EQ(reg[4], 0xa1);
	EXPECT_EQ(reg[7], 0xd4);
	iowrite16(0xbeef, reg);
	EXPECT_EQ(ioread16(reg), 0xbeefu);

	// Repeated stores all go to one register.
	u16 items[3] = {1, 2, 3};
	u16 regs16[2] = {0, 0x5555};
	iowrite16_rep(regs16, items, 3);
	EXPECT_EQ(regs16[0], 3);
	EXPECT_EQ(regs16[1], 0x5555);
	u32 reg32 = 0xcafe;
	u32 out[4];
	ioread32_rep(&reg32, out, 4);
	for (u32 v : out)
		EXPECT_EQ(v, 0xcafeu);

	u64 dst[3] = {};
	const u64 src[3] = {1, 2, 3};
	__iowrite64_copy(dst, src, 3);
	EXPECT_EQ(dst[2], 3u);

	const unsigned char sig[] = {0x12, 0x34};
	unsigned char bytes[] = {0x12, 0x34, 0x99};
	EXPECT_EQ(check_signature(bytes, sig, 2), 1);
	EXPECT_EQ(check_signature(bytes + 1, sig, 2), 0);
	EXPECT_EQ(check_signature(bytes, sig, 0), 1);
}

TEST(IoAccessors, PortCookies)
{
	void *cookie = ioport_map(0x3f8, 8);
	EXPECT_EQ(reinterpret_cast<unsigned long>(cookie), 0x103f8u);
	EXPECT_EQ(ioport_map(0x10000, 1), nullptr);
	port_reads.clear();
	port_writes.clear();
	EXPECT_EQ(ioread8(cookie), 0x42u);
	EXPECT_EQ(port_reads.back(), (std::pair<u16, unsigned>{0x3f8, 8}));
	EXPECT_EQ(ioread16be(cookie), 0x3412u);
	EXPECT_EQ(ioread32be(cookie), 0x78563412u);
	iowrite16be(0x1234, cookie);
	EXPECT_EQ(port_writes.back().second, 0x3412u);
	u8 in[3];
	ioread8_rep(cookie, in, 3);
	EXPECT_EQ(port_reads.size(), 6u);
	const u32 words[2] = {7, 8};
	iowrite32_rep(cookie, words, 2);
	EXPECT_EQ(port_writes.back(), (std::pair<u16, unsigned>{0x3f8, 8}));
	ioport_unmap(cookie);
}

TEST(IoAccessors, BadCookiesReportTenTimes)
{
	printed.clear();
	void *bad = reinterpret_cast<void *>(0x10000);
	EXPECT_EQ(ioread8(bad), 0xffu);
	EXPECT_TRUE(printed_line("Bad IO access at port 0x10000 (return inb(port))\n"));
	EXPECT_EQ(ioread16(bad), 0xffffu);
	EXPECT_EQ(ioread32(reinterpret_cast<void *>(0x10)), 0xffffffffu);
	iowrite8(1, bad);
	EXPECT_TRUE(printed_line("Bad IO access at port 0x10000 (outb(val,port))\n"));
	for (int i = 0; i < 20; i++)
		ioread8(bad);
	int reports = 0;
	for (auto &p : printed)
		reports += p.rfind("Bad IO access", 0) == 0;
	EXPECT_EQ(reports, 10);
}

TEST(ManagedMappings, PciBarsAndTheirTable)
{
	pci_dev pdev{};
	pdev.dev.name = "0000:00:03.0";
	pdev.start[0] = 0xfebf0000;
	pdev.len[0] = 16384;
	pdev.flags[0] = RESF_MEM;
	pdev.start[2] = 0xc000;
	pdev.len[2] = 64;
	pdev.flags[2] = RESF_IO;

	remapped.clear();
	void *m = pci_iomap(&pdev, 0, 4096);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(remapped.back(), (std::pair<resource_size_t, unsigned long>{0xfebf0000, 4096}));
	EXPECT_EQ(pci_iomap(&pdev, 1, 0), nullptr); // unset
	EXPECT_EQ(reinterpret_cast<unsigned long>(pci_iomap(&pdev, 2, 0)), 0x1c000u);
	pci_iounmap(&pdev, m);

	EXPECT_NE(pcim_iomap(&pdev, 2, 0), nullptr);
	EXPECT_EQ(pcim_iomap(&pdev, 2, 0), nullptr); // already mapped
	EXPECT_EQ(pcim_iomap_regions(&pdev, 1 << 0, "drv"), 0);
	EXPECT_TRUE(pdev.requested[0]);
	EXPECT_EQ(pcim_iomap_table(&pdev)[0], reinterpret_cast<void *>(fake_mmio));
	// A BAR without length fails and leaves nothing behind.
	EXPECT_EQ(pcim_iomap_regions(&pdev, 1 << 4, "drv"), -EINVAL);
	pcim_iounmap_regions(&pdev, 1 << 0);
	EXPECT_FALSE(pdev.requested[0]);
	EXPECT_EQ(pcim_iomap_table(&pdev)[0], nullptr);

	// Request-all takes the other BARs' regions too, and gives them back
	// when the mapping fails.
	pdev.requested[2] = false;
	pcim_iounmap(&pdev, pcim_iomap_table(&pdev)[2]);
	pdev.requested[0] = true; // someone else holds BAR 0
	EXPECT_EQ(pcim_iomap_regions_request_all(&pdev, 1 << 0, "drv"), -EBUSY);
	EXPECT_FALSE(pdev.requested[2]);
	pdev.requested[0] = false;

	unmapped.clear();
	EXPECT_EQ(pcim_iomap_regions_request_all(&pdev, 1 << 0, "drv"), 0);
	EXPECT_TRUE(pdev.requested[2]);
	pdev.dev.detach();
	EXPECT_EQ(unmapped.size(), 1u); // the table's memory cookie
}

// A failure on a later BAR gives back every BAR of the mask taken before
// it: the region released and the table slot unmapped and cleared.
TEST(ManagedMappings, FailedRegionsUndoTheBarsBefore)
{
	pci_dev pdev{};
	pdev.dev.name = "0000:00:04.0";
	pdev.start[0] = 0xfebf0000;
	pdev.len[0] = 4096;
	pdev.flags[0] = RESF_MEM;
	pdev.start[1] = 0xfebf1800; // a cookie of its own in the fake space
	pdev.len[1] = 4096;
	pdev.flags[1] = RESF_MEM;
	pdev.start[3] = 0xd000;
	pdev.len[3] = 32;
	pdev.flags[3] = RESF_IO;

	struct {
		int mask;
		int failing_bar;
		bool taken_by_other;
		int rc;
	} cases[] = {
		{(1 << 0) | (1 << 1) | (1 << 3), 3, true, -EBUSY},
		{(1 << 0) | (1 << 1) | (1 << 5), 5, false, -EINVAL}, // BAR 5 has no length
		{(1 << 0) | (1 << 7), 7, false, -EINVAL},	      // past the table, no length
	};
	for (const auto &c : cases) {
		pdev.requested[c.failing_bar] = c.taken_by_other;
		unmapped.clear();
		EXPECT_EQ(pcim_iomap_regions(&pdev, c.mask, "drv"), c.rc) << c.mask;
		for (int i = 0; i < c.failing_bar; i++) {
			EXPECT_FALSE(pdev.requested[i]) << c.mask << " bar " << i;
			if (i < 6) {
				EXPECT_EQ(pcim_iomap_table(&pdev)[i], nullptr) << c.mask << " bar " << i;
			}
		}
		EXPECT_EQ(pdev.requested[c.failing_bar], c.taken_by_other);
		// BARs 0 and 1 were memory mappings: both undone.
		EXPECT_EQ(unmapped.size(), static_cast<size_t>((c.mask & 2) ? 2 : 1)) << c.mask;
		pdev.requested[c.failing_bar] = false;
	}
	EXPECT_EQ(pcim_iomap_regions(&pdev, (1 << 0) | (1 << 3), "drv"), 0);
	EXPECT_TRUE(pdev.requested[0]);
	EXPECT_TRUE(pdev.requested[3]);
	pdev.dev.detach();
}

TEST(ManagedMappings, ResourcesAndRecords)
{
	device dev{"demo"};
	printed.clear();
	resource io{0x3f8, 0x3ff, "serial", RESF_IO};
	EXPECT_EQ(PTR_ERR(devm_ioremap_resource(&dev, &io)), -EINVAL);
	EXPECT_TRUE(printed_line("demo: invalid resource\n"));
	EXPECT_EQ(PTR_ERR(devm_ioremap_resource(&dev, nullptr)), -EINVAL);

	resource mem{0xfe000000, 0xfe000fff, "regs", RESF_MEM};
	void *a = devm_ioremap_resource(&dev, &mem);
	ASSERT_FALSE(IS_ERR(a));
	// The region is now taken: a second driver gets -EBUSY.
	device other{"other"};
	EXPECT_EQ(PTR_ERR(devm_ioremap_resource(&other, &mem)), -EBUSY);
	EXPECT_EQ(devm_request_and_ioremap(&other, &mem), nullptr);

	void *p = devm_ioport_map(&dev, 0x60, 1);
	EXPECT_EQ(reinterpret_cast<unsigned long>(p), 0x10060u);
	devm_ioport_unmap(&dev, p);
	void *r = devm_ioremap(&dev, 0x1000, 64);
	ASSERT_NE(r, nullptr);
	unmapped.clear();
	devm_iounmap(&dev, r);
	EXPECT_EQ(unmapped.size(), 1u);
	dev.detach();
	EXPECT_EQ(unmapped.size(), 2u);
	// The region went with the driver: another one may have it now.
	void *b = devm_ioremap_resource(&other, &mem);
	ASSERT_FALSE(IS_ERR(b));
	other.detach();
	EXPECT_EQ(__check_region(&iomem_resource, 0xfe000000, 0x1000), 0);
}
