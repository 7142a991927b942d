// The AMD IOMMU on QEMU's q35 with "-device amd-iommu" (and "-device edu"):
// what start-up leaves in the registers and tables, commands completing
// and wrapping the buffer, a real DMA fault of edu reaching the event log
// through the IOMMU's interrupt, interrupts remapped end to end (edu's pin
// through the IO-APIC, its MSI through the device's table), the tables'
// index rules on device ids no QEMU device has, an affinity change that
// fails, the resume path, and the counters over their test stand-in.
#include "amd_iommu_types.h"

#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/page.h>
#include <varno/amd-iommu.h>
#include <varno/atomic.h>
#include <initializer_list>
#include <varno/cpumask.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/hrtimer.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_wait.h>
#include <varno/msi.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>
#include <varno/vmalloc.h>
#include <varno/ktime.h>

using namespace amd_iommu_rules;

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_STATUS = 0x24, EDU_RAISE = 0x60, EDU_ACK = 0x64;
constexpr unsigned int EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88, EDU_DMA_COUNT = 0x90, EDU_DMA_CMD = 0x98;
constexpr u32 EDU_BUFFER = 0x40000;
// Below edu's 28-bit DMA mask, and mapped in no domain.
constexpr u64 UNMAPPED_IOVA = 0x0dead000;

const char *const NO_IOMMU = "no AMD IOMMU (-machine q35 -device amd-iommu)";

u16 devid_of(const struct pci_dev *pdev) { return static_cast<u16>((pdev->bus->number << 8) | pdev->devfn); }

u32 cmd_tail(struct amd_iommu *iommu) { return iommu_readl(iommu, MMIO_CMD_TAIL_OFFSET); }

// Lines of the kernel log that contain `what`.
int log_lines_with(const char *what)
{
	struct kmsg_dumper reader = {};
	reader.active = true;
	kmsg_dump_rewind(&reader);
	static char line[512];
	size_t len;
	int n = 0;
	while (kmsg_dump_get_line(&reader, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		if (strstr(line, what))
			n++;
	}
	return n;
}

// edu with its registers mapped and bus mastering on; released on scope
// exit.
struct Edu {
	struct pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	u8 __iomem *regs = nullptr;

	Edu()
	{
		if (!dev || pci_enable_device(dev))
			return;
		pci_set_master(dev);
		regs = static_cast<u8 __iomem *>(pci_ioremap_bar(dev, 0));
	}
	Edu(const Edu &) = delete;
	Edu &operator=(const Edu &) = delete;
	~Edu()
	{
		if (regs)
			iounmap(regs);
		if (dev) {
			pci_disable_device(dev);
			pci_dev_put(dev);
		}
	}
	bool ok() const { return regs != nullptr; }
	void write32(unsigned int reg, u32 v) const { iowrite32(v, regs + reg); }
	u32 read32(unsigned int reg) const { return ioread32(regs + reg); }
	void write64(unsigned int reg, u64 v) const
	{
		write32(reg, static_cast<u32>(v));
		write32(reg + 4, static_cast<u32>(v >> 32));
	}
};

constinit atomic_t edu_interrupts;
constinit u8 __iomem *edu_regs;

irqreturn_t edu_interrupt(int, void *)
{
	const u32 status = ioread32(edu_regs + EDU_STATUS);
	if (!status)
		return IRQ_NONE;
	iowrite32(status, edu_regs + EDU_ACK);
	atomic_inc(&edu_interrupts);
	return IRQ_HANDLED;
}

// One raise of edu's interrupt reaches the handler.
bool edu_raise_arrives(const Edu &edu)
{
	const int before = atomic_read(&edu_interrupts);
	edu.write32(EDU_RAISE, 1);
	return ktest_wait_bounded([before] { return atomic_read(&edu_interrupts) > before; });
}

// edu's interrupt through one MSI vector, with the test's handler; given
// back on scope exit.
struct EduMsi {
	const Edu &edu;
	bool on = false;

	explicit EduMsi(const Edu &e) : edu(e)
	{
		if (pci_enable_msi_range(edu.dev, 1, 1) != 1)
			return;
		edu_regs = edu.regs;
		if (request_irq(edu.dev->irq, edu_interrupt, 0, "amd-iommu-ktest", &edu_interrupts)) {
			pci_disable_msi(edu.dev);
			return;
		}
		on = true;
	}
	EduMsi(const EduMsi &) = delete;
	EduMsi &operator=(const EduMsi &) = delete;
	~EduMsi()
	{
		if (!on)
			return;
		free_irq(edu.dev->irq, &edu_interrupts);
		pci_disable_msi(edu.dev);
	}
};

u32 table_entry(u16 devid, u16 index)
{
	struct irq_remap_table *table = get_irq_table(devid, false);
	return table ? table->table[index] : 0;
}

} // namespace

KTEST(amd_iommu, start_up_enables_every_iommu_and_binds_the_devices)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	KT_EXPECT(amd_iommu_detected);
	KT_EXPECT(!list_empty(&amd_iommu_list));
	for (int i = 0; i < amd_iommus_present; i++) {
		struct amd_iommu *iommu = amd_iommus[i];
		KT_ASSERT(iommu != nullptr);
		KT_EXPECT_EQ(iommu->index, i);
		KT_ASSERT(iommu->dev != nullptr);
		KT_EXPECT_EQ(devid_of(iommu->dev), iommu->devid);
		const u32 ctrl = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
		constexpr u8 on[] = {CONTROL_IOMMU_EN, CONTROL_EVT_LOG_EN, CONTROL_EVT_INT_EN, CONTROL_COHERENT_EN,
				     CONTROL_CMDBUF_EN};
		for (u8 bit : on)
			KT_EXPECT(ctrl & (1u << bit));
		KT_EXPECT_EQ((ctrl & CTRL_INV_TO_MASK) >> CONTROL_INV_TIMEOUT, CTRL_INV_TO_1S);
		KT_EXPECT_EQ(iommu->cmd_buf_size, CMD_BUFFER_SIZE);
		KT_EXPECT_EQ(iommu->evt_buf_size, EVT_BUFFER_SIZE);
		KT_EXPECT(iommu->int_enabled);
		KT_EXPECT(iommu->cap & (1u << IOMMU_CAP_EFR));
		// The PPR log exists exactly when the feature does.
		KT_EXPECT_EQ(iommu->ppr_log != nullptr, iommu_feature(iommu, FEATURE_PPR));
	}
	// The device table reaches every PCI device, each with its IOMMU,
	// its own alias and translation on.
	struct pci_dev *pdev = nullptr;
	int devices = 0;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		const u16 devid = devid_of(pdev);
		KT_ASSERT(devid <= amd_iommu_last_bdf);
		if (pdev->bus->number || devid == amd_iommus[0]->devid)
			continue;
		devices++;
		KT_EXPECT(amd_iommu_rlookup_table[devid] != nullptr);
		KT_EXPECT_EQ(amd_iommu_alias_table[devid], devid);
		const struct dev_table_entry &e = amd_iommu_dev_table[devid];
		KT_EXPECT(e.data[0] & DTE_FLAG_V);
		KT_EXPECT(e.data[0] & DTE_FLAG_TV);
		if (irq_remapping_enabled)
			KT_EXPECT(e.data[2] & DTE_IRQ_REMAP_ENABLE);
	}
	KT_EXPECT(devices > 2);
	// The southbridge IO-APIC is the one QEMU's table names.
	if (irq_remapping_enabled) {
		struct devid_map *entry;
		bool found = false;
		list_for_each_entry(entry, &ioapic_map, list)
			found |= entry->id == mpc_ioapic_id(0) && entry->devid == IOAPIC_SB_DEVID;
		KT_EXPECT(found);
	}
}

KTEST(amd_iommu, a_completion_wait_after_another_returns_at_once)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	struct amd_iommu *iommu = amd_iommus[0];
	KT_ASSERT_EQ(iommu_flush_dte(iommu, 0), 0);
	KT_EXPECT(iommu->need_sync);
	KT_ASSERT_EQ(iommu_completion_wait(iommu), 0);
	KT_EXPECT(!iommu->need_sync);
	// Nothing queued since: no second wait goes to the hardware.
	const u32 tail = cmd_tail(iommu);
	KT_EXPECT_EQ(iommu_completion_wait(iommu), 0);
	KT_EXPECT_EQ(cmd_tail(iommu), tail);
	KT_EXPECT_EQ(iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET), tail);
}

KTEST(amd_iommu, commands_wrap_around_the_buffer)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	struct amd_iommu *iommu = amd_iommus[0];
	const int illegal_before = log_lines_with("ILLEGAL_COMMAND_ERROR");
	// Two and a half rounds of the 512 entries, of every kind the driver
	// sends without a device behind it.
	for (int i = 0; i < 1280; i++) {
		struct iommu_cmd cmd = i % 3 == 0   ? build_inv_dte(static_cast<u16>(i))
				       : i % 3 == 1 ? build_inv_irt(static_cast<u16>(i))
						    : build_inv_iommu_pages(0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, 0, true);
		KT_ASSERT_EQ(iommu_queue_command(iommu, &cmd), 0);
	}
	KT_ASSERT_EQ(iommu_completion_wait(iommu), 0);
	KT_EXPECT_EQ(iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET), cmd_tail(iommu));
	iommu_flush_all_caches(iommu);
	KT_EXPECT_EQ(iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET), cmd_tail(iommu));
	KT_EXPECT_EQ(log_lines_with("ILLEGAL_COMMAND_ERROR"), illegal_before);
}

// A domain with no device attached through any IOMMU sends nothing.
KTEST(amd_iommu, a_domain_without_devices_sends_no_invalidation)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	struct amd_iommu *iommu = amd_iommus[0];
	KT_ASSERT_EQ(iommu_completion_wait(iommu), 0);
	static struct protection_domain domain;
	domain = {};
	INIT_LIST_HEAD(&domain.dev_list);
	domain.id = 0x7777;
	const u32 tail = cmd_tail(iommu);
	__domain_flush_pages(&domain, 0x1000, 0x1000, 0);
	domain_flush_tlb_pde(&domain);
	domain_flush_complete(&domain);
	KT_EXPECT_EQ(cmd_tail(iommu), tail);
	// Without guest translation there is no PASID flush.
	KT_EXPECT_EQ(__flush_pasid(&domain, 1, 0, true), -EINVAL);
	// One device through the IOMMU: one invalidation of the domain.
	domain.dev_iommu[iommu->index] = 1;
	__domain_flush_pages(&domain, 0x1000, 0x1000, 0);
	KT_EXPECT_EQ(cmd_tail(iommu), (tail + CMD_ENTRY_SIZE) % CMD_BUFFER_SIZE);
	const auto *sent = reinterpret_cast<const struct iommu_cmd *>(iommu->cmd_buf + tail);
	KT_EXPECT_EQ(sent->data[1], (CMD_INV_IOMMU_PAGES << CMD_OPCODE_SHIFT) | 0x7777u);
	KT_EXPECT_EQ(sent->data[2], 0x1000u);
	domain_flush_complete(&domain);
	KT_EXPECT(!iommu->need_sync);
}

// Counter detection tries the IOMMU that serves device id 0: QEMU's has no
// counter window, and without any IOMMU there the access fails too.
KTEST(amd_iommu, counters_without_a_window_are_reported_absent)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	if (amd_iommu_pc_supported())
		KT_SKIP("counters present");
	KtestPrintkUnlimitedGuard unlimited;
	const char *failed = "AMD-Vi: Unable to write to IOMMU perf counter.";
	const int before = log_lines_with(failed);
	static struct amd_iommu announcing;
	announcing = {};
	announcing.cap = 1u << IOMMU_CAP_EFR;
	announcing.features = FEATURE_PC;
	init_iommu_perf_ctr(&announcing);
	KT_EXPECT_EQ(log_lines_with(failed), before + 1);
	KT_EXPECT(!amd_iommu_pc_supported());
	KT_EXPECT_EQ(announcing.max_banks, 0);

	struct amd_iommu *const served = amd_iommu_rlookup_table[0];
	amd_iommu_rlookup_table[0] = nullptr;
	init_iommu_perf_ctr(&announcing);
	amd_iommu_rlookup_table[0] = served;
	KT_EXPECT_EQ(log_lines_with(failed), before + 2);
	KT_EXPECT(!amd_iommu_pc_supported());
}

// Start-up turned translation on: edu's read of a page its domain maps
// arrives, and one of an address no domain maps is refused by the IOMMU.
// (QEMU 7.2's IOMMU refuses such reads without logging them; the event
// log is tried below with entries written in its place.)
KTEST(amd_iommu, edu_dma_is_translated_and_refused_where_nothing_is_mapped)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	Edu edu;
	if (!edu.dev)
		KT_SKIP("no edu device (-device edu)");
	KT_ASSERT(edu.ok());
	dma_addr_t ia = 0, ib = 0;
	u8 *a = static_cast<u8 *>(dma_alloc_coherent(&edu.dev->dev, PAGE_SIZE, &ia, GFP_KERNEL));
	u8 *b = static_cast<u8 *>(dma_alloc_coherent(&edu.dev->dev, PAGE_SIZE, &ib, GFP_KERNEL));
	KT_ASSERT(a != nullptr && b != nullptr);
	// Bus addresses, not physical ones.
	KT_EXPECT(ia != __pa(a));
	auto dma = [&](u64 src, u64 dst, bool to_ram) {
		edu.write64(EDU_DMA_SRC, src);
		edu.write64(EDU_DMA_DST, dst);
		edu.write64(EDU_DMA_COUNT, 64);
		edu.write64(EDU_DMA_CMD, 1 | (to_ram ? 2 : 0));
		return ktest_wait_bounded([&] { return !(edu.read32(EDU_DMA_CMD) & 1); });
	};
	memset(a, 0x5a, PAGE_SIZE);
	memset(b, 0, PAGE_SIZE);
	KT_ASSERT(dma(ia, EDU_BUFFER, false));
	KT_ASSERT(dma(EDU_BUFFER, ib, true));
	KT_EXPECT_EQ(b[0], 0x5a);
	KT_EXPECT_EQ(b[63], 0x5a);
	// The physical address of the page is no bus address of edu's.
	memset(a, 0x77, PAGE_SIZE);
	memset(b, 0, PAGE_SIZE);
	KT_ASSERT(dma(__pa(a), EDU_BUFFER, false));
	KT_ASSERT(dma(EDU_BUFFER, ib, true));
	KT_EXPECT(b[0] != 0x77);
	dma_free_coherent(&edu.dev->dev, PAGE_SIZE, a, ia);
	dma_free_coherent(&edu.dev->dev, PAGE_SIZE, b, ib);
}

// The IOMMU's own message is not remapped, so it reaches its handler and
// thread: a completion wait that asks for an interrupt raises it.
KTEST(amd_iommu, the_iommu_interrupt_reaches_its_thread)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	struct amd_iommu *iommu = amd_iommus[0];
	KT_ASSERT(iommu->int_enabled);
	KT_EXPECT(amd_iommu_rlookup_table[iommu->devid] == nullptr);
	KT_EXPECT(!irq_cfg(iommu->dev->irq)->remapped);
	KT_EXPECT_EQ(amd_iommu_int_handler(iommu->dev->irq, iommu), IRQ_WAKE_THREAD);
	const unsigned int irq = iommu->dev->irq;
	const unsigned int before = kstat_irqs(irq);
	const u32 ctrl = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
	iommu_writel(iommu, MMIO_CONTROL_OFFSET, ctrl | (1u << CONTROL_COMWAIT_EN));
	static volatile u64 sem;
	sem = 0;
	struct iommu_cmd cmd = build_completion_wait(__pa(const_cast<u64 *>(&sem)));
	// The interrupt-on-completion bit.
	cmd.data[0] |= 2;
	KT_ASSERT_EQ(iommu_queue_command(iommu, &cmd), 0);
	KT_EXPECT(ktest_wait_bounded([] { return sem != 0; }));
	KT_EXPECT(ktest_wait_bounded([&] { return kstat_irqs(irq) > before; }));
	iommu_writel(iommu, MMIO_CONTROL_OFFSET, ctrl);
	iommu_writel(iommu, MMIO_STATUS_OFFSET, MMIO_STATUS_COM_WAIT_INT_MASK);
}

namespace {

// Entries the hardware would have written, put into the IOMMU's own log
// with the tail register moved past them, for the drain to read.
struct LogStandin {
	struct amd_iommu *iommu;
	u32 head_reg, tail_reg, size;
	u8 *buf;
	u32 start;

	LogStandin(struct amd_iommu *i, u32 head, u32 tail, u8 *log, u32 bytes)
		: iommu(i), head_reg(head), tail_reg(tail), size(bytes), buf(log), start(iommu_readl(i, head))
	{
	}
	u32 slot(unsigned int n) const { return (start + n * EVENT_ENTRY_SIZE) % size; }
	void put(unsigned int n, const void *entry) { __builtin_memcpy(buf + slot(n), entry, EVENT_ENTRY_SIZE); }
	void publish(unsigned int count) { iommu_writel(iommu, tail_reg, slot(count)); }
	bool drained(unsigned int count) const { return iommu_readl(iommu, head_reg) == slot(count); }
	bool zeroed(unsigned int n) const
	{
		for (unsigned int i = 0; i < EVENT_ENTRY_SIZE; i++)
			if (buf[slot(n) + i])
				return false;
		return true;
	}
};

struct iommu_event event(u32 type, u16 devid, u16 domid, u16 flags, u64 address)
{
	return {{devid, (type << 28) | (u32(flags) << 16) | domid, static_cast<u32>(address), static_cast<u32>(address >> 32)}};
}

constinit struct iommu_event late_event;
constinit u8 *late_slot;
constinit int late_rounds;
// The round of the driver's wait in which the late entry is written: well
// inside its bound, and after it has found the type missing a few times.
constexpr int LATE_ROUND = 50;

// Writes the late entry from inside the driver's wait, so that it comes
// while the driver waits however slow the machine is.
void write_late_type(u8 *slot, int round)
{
	late_rounds = round;
	if (slot == late_slot && round == LATE_ROUND)
		__builtin_memcpy(late_slot, &late_event, sizeof(late_event));
}

// Sets the hook of the driver's wait for the scope.
class EventWaitRound {
public:
	explicit EventWaitRound(void (*fn)(u8 *, int)) { iommu_event_wait_round = fn; }
	~EventWaitRound() { iommu_event_wait_round = nullptr; }
	EventWaitRound(const EventWaitRound &) = delete;
	EventWaitRound &operator=(const EventWaitRound &) = delete;
};

} // namespace

KTEST(amd_iommu, the_event_log_prints_each_entry_and_hands_it_back)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	KtestPrintkUnlimitedGuard unlimited;
	struct amd_iommu *iommu = amd_iommus[0];
	LogStandin log(iommu, MMIO_EVT_HEAD_OFFSET, MMIO_EVT_TAIL_OFFSET, iommu->evt_buf, iommu->evt_buf_size);
	const u64 cmd_phys = __pa(iommu->cmd_buf) + 0x40;
	const struct iommu_event events[] = {
		event(EVENT_TYPE_IO_FAULT, 0x0018, 0x0005, 0x0021, UNMAPPED_IOVA),
		event(EVENT_TYPE_ILL_DEV, 0x0018, 0, 0x0002, 0x1234000),
		event(EVENT_TYPE_ILL_CMD, 0, 0, 0, cmd_phys),
		event(EVENT_TYPE_IOTLB_INV_TO, 0x0101, 0, 0, 0x5000),
		event(0xc, 0, 0, 0, 0),
	};
	const char *const lines[] = {
		"AMD-Vi: Event logged [IO_PAGE_FAULT device=00:03.0 domain=0x0005 address=0x000000000dead000 flags=0x0021]",
		"AMD-Vi: Event logged [ILLEGAL_DEV_TABLE_ENTRY device=00:03.0 address=0x0000000001234000 flags=0x0002]",
		"AMD-Vi: Event logged [ILLEGAL_COMMAND_ERROR address=0x",
		"AMD-Vi: Event logged [IOTLB_INV_TIMEOUT device=01:00.1 address=0x0000000000005000]",
		"AMD-Vi: Event logged [UNKNOWN type=0x0c]",
		"AMD-Vi: DTE[3]: ",
		"AMD-Vi: CMD[3]: ",
	};
	int before[sizeof(lines) / sizeof(lines[0])];
	for (unsigned int i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
		before[i] = log_lines_with(lines[i]);
	constexpr unsigned int n = sizeof(events) / sizeof(events[0]);
	for (unsigned int i = 0; i < n; i++)
		log.put(i, &events[i]);
	log.publish(n);
	iommu_poll_events(iommu);
	KT_EXPECT(log.drained(n));
	for (unsigned int i = 0; i < n; i++)
		KT_EXPECT(log.zeroed(i));
	for (unsigned int i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
		KT_EXPECT_EQ(log_lines_with(lines[i]), before[i] + 1);
}

// The hardware may raise the tail before the entry is written: a type
// that comes late is printed, one that never comes is skipped.
KTEST(amd_iommu, an_event_written_late_is_printed_and_one_never_written_is_skipped)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	KtestPrintkUnlimitedGuard unlimited;
	struct amd_iommu *iommu = amd_iommus[0];
	LogStandin log(iommu, MMIO_EVT_HEAD_OFFSET, MMIO_EVT_TAIL_OFFSET, iommu->evt_buf, iommu->evt_buf_size);
	const char *late = "AMD-Vi: Event logged [DEV_TAB_HARDWARE_ERROR device=00:1f.2 address=0x0000000000abc000";
	const char *never = "AMD-Vi: No event written to event log";
	const int late_before = log_lines_with(late), never_before = log_lines_with(never);

	late_event = event(EVENT_TYPE_DEV_TAB_ERR, 0x00fa, 0, 0x0008, 0xabc000);
	late_slot = iommu->evt_buf + log.slot(0);
	__builtin_memset(late_slot, 0, EVENT_ENTRY_SIZE);
	log.publish(1);
	late_rounds = 0;
	{
		EventWaitRound hook(write_late_type);
		iommu_poll_events(iommu);
	}
	// The driver went on reading the type until it came, and no longer.
	KT_EXPECT_EQ(late_rounds, LATE_ROUND);
	KT_EXPECT(log.drained(1));
	KT_EXPECT_EQ(log_lines_with(late), late_before + 1);
	KT_EXPECT_EQ(log_lines_with(never), never_before);

	LogStandin again(iommu, MMIO_EVT_HEAD_OFFSET, MMIO_EVT_TAIL_OFFSET, iommu->evt_buf, iommu->evt_buf_size);
	__builtin_memset(iommu->evt_buf + again.slot(0), 0, EVENT_ENTRY_SIZE);
	const struct iommu_event next = event(EVENT_TYPE_INV_DEV_REQ, 0x0008, 0, 0x0001, 0x7000);
	again.put(1, &next);
	again.publish(2);
	iommu_poll_events(iommu);
	KT_EXPECT(again.drained(2));
	KT_EXPECT_EQ(log_lines_with(never), never_before + 1);
	KT_EXPECT(again.zeroed(1));
}

namespace {

constinit struct amd_iommu_fault last_fault;
constinit atomic_t faults;

int ppr_listener(struct notifier_block *, unsigned long action, void *data)
{
	if (action == 0) {
		last_fault = *static_cast<struct amd_iommu_fault *>(data);
		atomic_inc(&faults);
	}
	return 0;
}

} // namespace

KTEST(amd_iommu, page_requests_reach_the_listeners_and_unknown_ones_are_reported)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	struct amd_iommu *iommu = amd_iommus[0];
	if (!iommu->ppr_log)
		KT_SKIP("this IOMMU has no PPR log");
	KtestPrintkUnlimitedGuard unlimited;
	static struct notifier_block nb = {ppr_listener, nullptr, 0};
	KT_ASSERT_EQ(amd_iommu_register_ppr_notifier(&nb), 0);
	LogStandin log(iommu, MMIO_PPR_HEAD_OFFSET, MMIO_PPR_TAIL_OFFSET, iommu->ppr_log, PPR_LOG_SIZE);
	const char *unknown = "AMD-Vi: Unknown PPR request received";
	const int unknown_before = log_lines_with(unknown);
	atomic_set(&faults, 0);
	const struct iommu_ppr_entry request = {{(1ULL << 60) | (0x123ULL << 48) | (0x2ULL << 42) | (0x155ULL << 32) |
						 (0xbeefULL << 16) | 0x0018,
						 0x7f001000}};
	const struct iommu_ppr_entry odd = {{(2ULL << 60) | 0x0018, 0}};
	log.put(0, &request);
	log.put(1, &odd);
	log.publish(2);
	iommu_poll_ppr_log(iommu);
	KT_EXPECT(log.drained(2));
	KT_EXPECT(log.zeroed(0));
	KT_EXPECT(log.zeroed(1));
	KT_EXPECT_EQ(atomic_read(&faults), 1);
	KT_EXPECT_EQ(last_fault.address, 0x7f001000u);
	KT_EXPECT_EQ(last_fault.pasid, 0x2beefu);
	KT_EXPECT_EQ(last_fault.device_id, 0x0018);
	KT_EXPECT_EQ(last_fault.tag, 0x155);
	KT_EXPECT_EQ(last_fault.flags, 0x123);
	KT_EXPECT_EQ(log_lines_with(unknown), unknown_before + 1);
	KT_EXPECT_EQ(amd_iommu_unregister_ppr_notifier(&nb), 0);
}

// edu's pin: the IO-APIC entry carries the pin as its index into the
// IO-APIC's table, whose entry holds the vector; the interrupt arrives.
KTEST(amd_iommu, an_ioapic_pin_reaches_its_handler_through_the_table)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	if (!irq_remapping_enabled)
		KT_SKIP("interrupt remapping is off");
	Edu edu;
	if (!edu.dev)
		KT_SKIP("no edu device (-device edu)");
	KT_ASSERT(edu.ok());
	const unsigned int irq = edu.dev->irq;
	edu_regs = edu.regs;
	KT_ASSERT_EQ(request_irq(irq, edu_interrupt, IRQH_SHARED, "amd-iommu-ktest", &edu_interrupts), 0);
	KT_EXPECT(edu_raise_arrives(edu));

	struct irq_cfg *cfg = irq_cfg(irq);
	KT_ASSERT(cfg != nullptr);
	KT_EXPECT(cfg->remapped);
	KT_EXPECT_EQ(cfg->irq_2_irte.devid, IOAPIC_SB_DEVID);
	KT_ASSERT(cfg->irq_2_pin != nullptr);
	KT_EXPECT_EQ(cfg->irq_2_irte.index, cfg->irq_2_pin->pin);
	const struct IO_APIC_route_entry rte = ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin);
	KT_EXPECT_EQ(rte.vector, static_cast<u32>(cfg->irq_2_pin->pin));
	union irte e;
	e.val = table_entry(IOAPIC_SB_DEVID, cfg->irq_2_irte.index);
	KT_EXPECT_EQ(e.fields.valid, 1u);
	KT_EXPECT_EQ(e.fields.vector, cfg->vector);
	KT_EXPECT_EQ(e.fields.int_type, apic->irq_delivery_mode);
	KT_EXPECT_EQ(e.fields.dm, apic->irq_dest_mode);
	KT_EXPECT(edu_raise_arrives(edu));
	free_irq(irq, &edu_interrupts);

	// The timer's and the serial line's pins went the same way.
	for (unsigned int legacy : {0u, 4u}) {
		struct irq_cfg *c = irq_cfg(legacy);
		KT_ASSERT(c != nullptr && c->irq_2_pin != nullptr);
		KT_EXPECT(c->remapped);
		KT_EXPECT_EQ(c->irq_2_irte.devid, IOAPIC_SB_DEVID);
		KT_EXPECT_EQ(c->irq_2_irte.index, c->irq_2_pin->pin);
		KT_EXPECT_EQ(ioapic_read_entry(c->irq_2_pin->apic, c->irq_2_pin->pin).vector,
			     static_cast<u32>(c->irq_2_pin->pin));
	}
}

// edu's MSI: the message carries only the entry index; the entry of the
// device's own table holds vector and destination; freeing clears it.
KTEST(amd_iommu, an_msi_reaches_its_handler_through_the_device_table)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	if (!irq_remapping_enabled)
		KT_SKIP("interrupt remapping is off");
	Edu edu;
	if (!edu.dev)
		KT_SKIP("no edu device (-device edu)");
	KT_ASSERT(edu.ok());
	const u16 devid = devid_of(edu.dev);
	KT_ASSERT_EQ(pci_enable_msi_range(edu.dev, 1, 1), 1);
	const unsigned int irq = edu.dev->irq;
	struct irq_cfg *cfg = irq_cfg(irq);
	KT_ASSERT(cfg != nullptr);
	KT_EXPECT(cfg->remapped);
	KT_EXPECT_EQ(cfg->irq_2_irte.devid, devid);
	const u16 index = cfg->irq_2_irte.index;
	KT_EXPECT(index < MAX_IRQS_PER_TABLE);

	u32 address = 0, data = 0;
	u16 flags = 0;
	pci_read_config_word(edu.dev, edu.dev->msi_cap + PCI_MSI_FLAGS, &flags);
	pci_read_config_dword(edu.dev, edu.dev->msi_cap + PCI_MSI_ADDRESS_LO, &address);
	pci_read_config_dword(edu.dev, edu.dev->msi_cap + ((flags & PCI_MSI_FLAGS_64BIT) ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32),
			      &data);
	KT_EXPECT_EQ(address, 0xfee00000u);
	KT_EXPECT_EQ(data & 0xffff, index);
	union irte e;
	e.val = table_entry(devid, index);
	KT_EXPECT_EQ(e.fields.valid, 1u);
	KT_EXPECT_EQ(e.fields.vector, cfg->vector);
	// The device's entry is bound to that table, remapped.
	const u64 word2 = amd_iommu_dev_table[devid].data[2];
	KT_EXPECT_EQ(word2 & DTE_IRQ_PHYS_ADDR_MASK, __pa(get_irq_table(devid, false)->table));
	KT_EXPECT_EQ((word2 >> 60) & 3, 2u);

	// An index that could not be reserved binds nothing.
	const struct irq_2_irte kept = cfg->irq_2_irte;
	KT_EXPECT_EQ(amd_iommu_irq_ops.msi_setup_irq(edu.dev, irq, MAX_IRQS_PER_TABLE, 0), 0);
	KT_EXPECT_EQ(cfg->irq_2_irte.index, kept.index);
	KT_EXPECT_EQ(amd_iommu_irq_ops.msi_setup_irq(nullptr, irq, 0, 0), -EINVAL);

	edu_regs = edu.regs;
	KT_ASSERT_EQ(request_irq(irq, edu_interrupt, 0, "amd-iommu-ktest", &edu_interrupts), 0);
	KT_EXPECT(edu_raise_arrives(edu));
	KT_EXPECT(edu_raise_arrives(edu));

	// A move to the processor it is on keeps it working; one whose
	// destination cannot be computed leaves the entry as it was.
	struct irq_data *d = irq_get_irq_data(irq);
	KT_ASSERT(d != nullptr);
	KT_EXPECT_EQ(amd_iommu_irq_ops.set_affinity(d, cpumask_of(0), false), 0);
	KT_EXPECT(edu_raise_arrives(edu));
	static struct cpumask none;
	cpumask_clear(&none);
	KT_EXPECT_EQ(amd_iommu_irq_ops.set_affinity(d, &none, false), -EINVAL);
	{
		const u32 before = table_entry(devid, index);
		auto *const saved = apic->cpu_mask_to_apicid_and;
		IrqSaveGuard irqs;
		apic->cpu_mask_to_apicid_and = [](const struct cpumask *, const struct cpumask *, unsigned int *) {
			return -EINVAL;
		};
		const int ret = amd_iommu_irq_ops.set_affinity(d, cpumask_of(0), false);
		apic->cpu_mask_to_apicid_and = saved;
		KT_EXPECT_EQ(ret, -EINVAL);
		KT_EXPECT_EQ(table_entry(devid, index), before);
	}
	KT_EXPECT(edu_raise_arrives(edu));
	free_irq(irq, &edu_interrupts);

	pci_disable_msi(edu.dev);
	KT_EXPECT_EQ(table_entry(devid, index), 0u);
}

// Device ids without a QEMU device stand for an aliased pair of functions;
// the southbridge IO-APIC's table is the real one.
KTEST(amd_iommu, tables_keep_ioapic_pins_and_aliases_share_one_table)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	if (!irq_remapping_enabled)
		KT_SKIP("interrupt remapping is off");
	struct irq_cfg cfg = {};
	// The IO-APIC's first 32 entries are its pins.
	const int ioapic_index = alloc_irq_index(&cfg, IOAPIC_SB_DEVID, 1);
	KT_EXPECT(ioapic_index >= static_cast<int>(IOAPIC_RESERVED_ENTRIES));
	KT_EXPECT(cfg.remapped);
	KT_EXPECT_EQ(cfg.irq_2_irte.devid, IOAPIC_SB_DEVID);
	KT_EXPECT_EQ(cfg.irq_2_irte.index, ioapic_index);
	KT_EXPECT_EQ(table_entry(IOAPIC_SB_DEVID, static_cast<u16>(ioapic_index)), IRTE_ALLOCATED);
	KT_EXPECT_EQ(modify_irte(IOAPIC_SB_DEVID, ioapic_index, 0), 0);
	// Indexes outside the 256 entries reach nothing.
	for (int index : {-1, static_cast<int>(MAX_IRQS_PER_TABLE), 0x10000})
		KT_EXPECT_EQ(modify_irte(IOAPIC_SB_DEVID, index, 0x1234), -EINVAL);

	// 00:1e.0 and 00:1e.1, the second aliased to the first.
	const u16 first = 0x00f0, second = 0x00f1;
	KT_ASSERT(second <= amd_iommu_last_bdf);
	KT_ASSERT(irq_lookup_table[first] == nullptr && irq_lookup_table[second] == nullptr);
	struct amd_iommu *const saved[2] = {amd_iommu_rlookup_table[first], amd_iommu_rlookup_table[second]};
	amd_iommu_rlookup_table[first] = amd_iommu_rlookup_table[second] = amd_iommus[0];
	amd_iommu_alias_table[second] = first;

	struct irq_cfg a = {}, b = {};
	const int ia = alloc_irq_index(&a, second, 4);
	const int ib = alloc_irq_index(&b, first, 2);
	KT_EXPECT_EQ(ia, 0);
	KT_EXPECT_EQ(ib, 4);
	KT_EXPECT(irq_lookup_table[first] != nullptr);
	KT_EXPECT_EQ(irq_lookup_table[first], irq_lookup_table[second]);
	const u64 mask = DTE_IRQ_PHYS_ADDR_MASK;
	KT_EXPECT_EQ(amd_iommu_dev_table[first].data[2] & mask, amd_iommu_dev_table[second].data[2] & mask);
	// A freed entry between used ones takes a block of one only.
	struct irq_cfg c = {};
	KT_EXPECT_EQ(alloc_irq_index(&c, first, 1), 6);
	KT_EXPECT_EQ(modify_irte(first, 4, 0), 0);
	KT_EXPECT_EQ(alloc_irq_index(&c, first, 2), 7);
	KT_EXPECT_EQ(alloc_irq_index(&c, first, 1), 4);
	// The rest of the table, then nothing.
	KT_EXPECT_EQ(alloc_irq_index(&c, first, 247), 9);
	KT_EXPECT_EQ(alloc_irq_index(&c, first, 1), -ENOSPC);
	for (int i = 0; i < static_cast<int>(MAX_IRQS_PER_TABLE); i++)
		modify_irte(first, i, 0);

	amd_iommu_alias_table[second] = second;
	amd_iommu_rlookup_table[first] = saved[0];
	amd_iommu_rlookup_table[second] = saved[1];
}

// The resume path programs every register again from the kept tables;
// commands and an MSI (remapped or not) work after it.
KTEST(amd_iommu, resume_reprograms_every_iommu_from_its_tables)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	Edu edu;
	if (!edu.dev)
		KT_SKIP("no edu device (-device edu)");
	struct amd_iommu *iommu = amd_iommus[0];
	const u32 ctrl = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
	KT_EXPECT_EQ(amd_iommu_irq_ops.reenable(IRQ_REMAP_XAPIC_MODE), 0);
	KT_EXPECT_EQ(iommu_readl(iommu, MMIO_CONTROL_OFFSET), ctrl);
	KT_EXPECT_EQ(iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET), cmd_tail(iommu));
	KT_ASSERT_EQ(iommu_flush_dte(iommu, 0), 0);
	KT_EXPECT_EQ(iommu_completion_wait(iommu), 0);

	KT_ASSERT(edu.ok());
	EduMsi msi(edu);
	KT_ASSERT(msi.on);
	KT_EXPECT(edu_raise_arrives(edu));
	KT_EXPECT_EQ(amd_iommu_irq_ops.reenable(IRQ_REMAP_XAPIC_MODE), 0);
	KT_EXPECT(edu_raise_arrives(edu));
}

// A system suspend turns every IOMMU off; the resume turns it on again
// from its tables, and an MSI arrives after it.
KTEST(amd_iommu, system_suspend_turns_the_iommus_off_and_resume_back_on)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	Edu edu;
	if (!edu.dev)
		KT_SKIP("no edu device (-device edu)");
	struct amd_iommu *iommu = amd_iommus[0];
	const u32 ctrl = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
	int suspended;
	u32 ctrl_suspended = 0;
	{
		IrqSaveGuard irqs_off;
		suspended = syscore_suspend();
		ctrl_suspended = iommu_readl(iommu, MMIO_CONTROL_OFFSET);
		if (!suspended)
			syscore_resume();
	}
	KT_ASSERT_EQ(suspended, 0);
	constexpr u8 off[] = {CONTROL_IOMMU_EN, CONTROL_CMDBUF_EN, CONTROL_EVT_LOG_EN, CONTROL_EVT_INT_EN};
	for (u8 bit : off)
		KT_EXPECT_EQ(ctrl_suspended & (1u << bit), 0u);
	KT_EXPECT_EQ(iommu_readl(iommu, MMIO_CONTROL_OFFSET), ctrl);
	KT_ASSERT_EQ(iommu_flush_dte(iommu, 0), 0);
	KT_EXPECT_EQ(iommu_completion_wait(iommu), 0);

	KT_ASSERT(edu.ok());
	EduMsi msi(edu);
	KT_ASSERT(msi.on);
	KT_EXPECT(edu_raise_arrives(edu));
}

// The counters over their stand-in (pmu_sim=amd-nb): 2 banks of 4.
KTEST(amd_iommu_pc, registers_checked_by_their_whole_offset)
{
	if (!amd_iommu_pc_supported())
		KT_SKIP("no IOMMU counters (pmu_sim=amd-nb)");
	const u8 banks = amd_iommu_pc_get_max_banks(0), counters = amd_iommu_pc_get_max_counters(0);
	KT_ASSERT(banks > 0 && counters > 0);
	u64 v = 0x1234567800abcdefULL, back = 0;
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, banks, counters, 0x28, &v, true), 0);
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, banks, counters, 0x28, &back, false), 0);
	KT_EXPECT_EQ(back, v);
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, static_cast<u8>(banks + 1), 0, 0, &v, false), -EINVAL);
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, banks, static_cast<u8>(counters + 1), 0, &v, false), -EINVAL);
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, 0, 15, 0x10, &v, false), 0);
	v = 0;
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, banks, counters, 0x28, &v, true), 0);
}

KTEST(amd_iommu_pc, functions_past_the_last_register_or_off_eight_are_refused)
{
	if (!amd_iommu_pc_supported())
		KT_SKIP("no IOMMU counters (pmu_sim=amd-nb)");
	u64 v = 0;
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, 0, 0, 0x29, &v, false), -ENODEV);
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, 0, 0, 0x2c, &v, false), -ENODEV);
	KT_EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0, 0, 0, 0x30, &v, true), -ENODEV);
}

// "amd_iommu=" words, one boot each (rows in tests/boot).
KTEST_MANUAL(amd_iommu_options, fullflush_and_force_isolation)
{
	KT_EXPECT(amd_iommu_unmap_flush);
	KT_EXPECT(amd_iommu_force_isolation);
	KT_EXPECT(!amd_iommu_disabled);
	KT_EXPECT(amd_iommus_present > 0);
}

KTEST_MANUAL(amd_iommu_options, off_inside_a_longer_word)
{
	KT_EXPECT(amd_iommu_disabled);
	KT_EXPECT(!amd_iommu_detected);
	KT_EXPECT_EQ(amd_iommus_present, 0);
	KT_EXPECT(!irq_remapping_enabled);
}

// "nointremap": translation without remapping; no interrupt tables.
KTEST_MANUAL(amd_iommu_options, translation_without_interrupt_remapping)
{
	KT_EXPECT(amd_iommus_present > 0);
	KT_EXPECT(!irq_remapping_enabled);
	KT_EXPECT(!amd_iommu_irq_remap);
	KT_EXPECT(irq_lookup_table == nullptr);
	KT_EXPECT(!(amd_iommu_dev_table[0].data[2] & DTE_IRQ_REMAP_ENABLE));
	struct irq_cfg *timer = irq_cfg(0);
	KT_EXPECT(timer == nullptr || !timer->remapped);
}

namespace {

// An IOMMU of the test's own whose register window and command buffer are
// plain memory; a periodic hrtimer plays its hardware, stalled like a busy
// IOMMU until the test lets it run: it then takes the commands from head
// to tail and stores each completion wait's value.
constexpr u32 FAKE_WINDOW_ORDER = 2; // 16 KiB: the small register window
constexpr s64 FAKE_TICK_NS = 50 * 1000;

struct fake_hardware {
	struct amd_iommu iommu;
	struct hrtimer timer;
	// Runs once the tail register holds run_at_tail (-1: never), or
	// from ticks_to_run ticks on (0: not counting), or once released.
	int run_at_tail;
	int ticks_to_run;
	bool released;
};
constinit struct fake_hardware fake;

void fake_run_commands()
{
	struct amd_iommu *iommu = &fake.iommu;
	u32 head = iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET);
	const u32 tail = iommu_readl(iommu, MMIO_CMD_TAIL_OFFSET);
	while (head != tail) {
		const auto *cmd = reinterpret_cast<const struct iommu_cmd *>(iommu->cmd_buf + head);
		if (cmd->data[1] >> CMD_OPCODE_SHIFT == CMD_COMPL_WAIT) {
			const u64 sem = (cmd->data[0] & ~7u) | (static_cast<u64>(cmd->data[1] & 0xfffff) << 32);
			*static_cast<volatile u64 *>(__va(sem)) = (static_cast<u64>(cmd->data[3]) << 32) | cmd->data[2];
		}
		head = (head + CMD_ENTRY_SIZE) % CMD_BUFFER_SIZE;
		iommu_writel(iommu, MMIO_CMD_HEAD_OFFSET, head);
	}
}

enum hrtimer_restart fake_tick(struct hrtimer *timer)
{
	bool run = READ_ONCE(fake.released);
	run |= READ_ONCE(fake.run_at_tail) >= 0 &&
	       iommu_readl(&fake.iommu, MMIO_CMD_TAIL_OFFSET) == static_cast<u32>(READ_ONCE(fake.run_at_tail));
	if (fake.ticks_to_run > 0 && --fake.ticks_to_run == 0)
		WRITE_ONCE(fake.released, true);
	if (run)
		fake_run_commands();
	hrtimer_forward_now(timer, ns_to_ktime(FAKE_TICK_NS));
	return HRTIMER_RESTART;
}

// The fake IOMMU for one case, stalled; its hardware stops on scope exit.
struct FakeIommu {
	struct amd_iommu *iommu = &fake.iommu;
	u8 *window = nullptr;
	u8 *cmd_buf = nullptr;

	FakeIommu()
	{
		const gfp_t gfp = static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO;
		window = reinterpret_cast<u8 *>(__get_free_pages(gfp, FAKE_WINDOW_ORDER));
		cmd_buf = reinterpret_cast<u8 *>(__get_free_pages(gfp, get_order(CMD_BUFFER_SIZE)));
		fake = {};
		fake.run_at_tail = -1;
		if (!ok())
			return;
		spin_lock_init(&iommu->lock);
		iommu->index = MAX_IOMMUS - 1;
		iommu->mmio_base = window;
		iommu->mmio_phys_end = MMIO_REGION_LENGTH;
		iommu->cmd_buf = cmd_buf;
		iommu->cmd_buf_size = CMD_BUFFER_SIZE;
		hrtimer_init(&fake.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		fake.timer.function = fake_tick;
		hrtimer_start(&fake.timer, ns_to_ktime(FAKE_TICK_NS), HRTIMER_MODE_REL);
	}
	FakeIommu(const FakeIommu &) = delete;
	FakeIommu &operator=(const FakeIommu &) = delete;
	~FakeIommu()
	{
		if (ok())
			hrtimer_cancel(&fake.timer);
		if (window)
			free_pages(reinterpret_cast<unsigned long>(window), FAKE_WINDOW_ORDER);
		if (cmd_buf)
			free_pages(reinterpret_cast<unsigned long>(cmd_buf), get_order(CMD_BUFFER_SIZE));
	}
	bool ok() const { return window && cmd_buf; }
	u32 head() const { return iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET); }
	u32 tail() const { return iommu_readl(iommu, MMIO_CMD_TAIL_OFFSET); }
};

struct waiter {
	int ret;
	bool done;
};

int wait_on_fake(void *data)
{
	auto *w = static_cast<struct waiter *>(data);
	w->ret = iommu_completion_wait(&fake.iommu);
	__atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// Another processor's completion wait follows this caller's command and
// clears need_sync, but is not over yet: this caller's wait still waits
// for the hardware to pass its command.
KTEST(amd_iommu, a_completion_wait_is_not_over_while_another_processors_is_in_flight)
{
	const int other = ktest_other_online_cpu();
	if (other < 0)
		KT_SKIP("needs a second online processor");
	FakeIommu f;
	KT_ASSERT(f.ok());
	struct iommu_cmd cmd = build_inv_dte(0x18);
	KT_ASSERT_EQ(iommu_queue_command(f.iommu, &cmd), 0);

	static struct waiter w;
	w = {};
	struct task_struct *t = ktest_start_bound_thread(wait_on_fake, &w, "ktest-amd-wait", static_cast<unsigned>(other));
	KT_ASSERT(!IS_ERR(t));
	// Its wait is queued behind the command; the hardware is stalled.
	const bool queued = ktest_wait_bounded([&] { return f.tail() == 2 * CMD_ENTRY_SIZE; });
	// From here the hardware runs once a third entry is queued.
	WRITE_ONCE(fake.run_at_tail, static_cast<int>(3 * CMD_ENTRY_SIZE));
	int ret = -1;
	u32 head_at_return = 0;
	if (queued) {
		ret = iommu_completion_wait(f.iommu);
		head_at_return = f.head();
	}
	WRITE_ONCE(fake.released, true);
	const bool done = ktest_wait_bounded([] { return __atomic_load_n(&w.done, __ATOMIC_ACQUIRE); });
	kthread_stop(t);
	put_task_struct(t);

	KT_ASSERT(queued);
	KT_EXPECT_EQ(ret, 0);
	// This caller's own wait went in and the hardware passed it.
	KT_EXPECT_EQ(head_at_return, 3 * CMD_ENTRY_SIZE);
	KT_EXPECT(done);
	KT_EXPECT_EQ(w.ret, 0);
	// Nothing in flight any more: the next wait returns at once.
	KT_EXPECT_EQ(atomic_read(&f.iommu->waits_in_flight), 0);
	KT_EXPECT_EQ(iommu_completion_wait(f.iommu), 0);
	KT_EXPECT_EQ(f.tail(), 3 * CMD_ENTRY_SIZE);
}

// Other processors' drain waits can take the ring's last slot; a queuer
// that finds it so waits for the hardware instead of putting the tail on
// the head, which would make the whole buffer look empty.
KTEST(amd_iommu, a_full_command_ring_is_waited_out_not_overrun)
{
	FakeIommu f;
	KT_ASSERT(f.ok());
	// 511 entries queued (no-ops to this hardware), head at 0.
	const u32 full = (CMD_BUFFER_ENTRIES - 1) * CMD_ENTRY_SIZE;
	iommu_writel(f.iommu, MMIO_CMD_TAIL_OFFSET, full);
	fake.ticks_to_run = 20;
	struct iommu_cmd cmd = build_inv_dte(0x18);
	KT_EXPECT_EQ(iommu_queue_command(f.iommu, &cmd), 0);
	KT_EXPECT_EQ(iommu_completion_wait(f.iommu), 0);
	KT_EXPECT_EQ(f.head(), f.tail());
	// The command went in where the ring had room again.
	const auto *sent = reinterpret_cast<const struct iommu_cmd *>(f.cmd_buf + full);
	KT_EXPECT_EQ(sent->data[0], 0x18u);
	KT_EXPECT_EQ(sent->data[1], CMD_INV_DEV_ENTRY << CMD_OPCODE_SHIFT);
}

// A parse that failed at an IOMMU's register window leaves it on the list
// unmapped; turning every IOMMU off passes over it.
KTEST(amd_iommu, turning_every_iommu_off_passes_over_one_never_mapped)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	static struct amd_iommu unmapped;
	unmapped = {};
	{
		IrqSaveGuard irqs;
		list_add_tail(&unmapped.list, &amd_iommu_list);
		amd_iommu_irq_ops.disable();
		list_del(&unmapped.list);
		amd_iommu_irq_ops.reenable(IRQ_REMAP_XAPIC_MODE);
	}
	struct amd_iommu *iommu = amd_iommus[0];
	KT_EXPECT(iommu_readl(iommu, MMIO_CONTROL_OFFSET) & (1u << CONTROL_IOMMU_EN));
	KT_ASSERT_EQ(iommu_flush_dte(iommu, 0), 0);
	KT_EXPECT_EQ(iommu_completion_wait(iommu), 0);
}

// The counter test goes through the IOMMU of device id 0; an IOMMU that
// announces counters but has only the small window keeps its counter
// numbers at 0 rather than reading past the window.
KTEST(amd_iommu, counter_numbers_are_read_only_inside_the_window)
{
	if (!amd_iommu_rlookup_table)
		KT_SKIP(NO_IOMMU);
	static struct amd_iommu served, small;
	served = {};
	small = {};
	const gfp_t gfp = static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO;
	u8 *large = static_cast<u8 *>(vzalloc(MMIO_CNTR_REGION_LENGTH));
	// Two windows' worth, of which the IOMMU owns the first.
	u8 *pages = reinterpret_cast<u8 *>(__get_free_pages(gfp, get_order(2 * MMIO_REGION_LENGTH)));
	KT_ASSERT(large != nullptr && pages != nullptr);
	served.mmio_base = large;
	served.mmio_phys_end = MMIO_CNTR_REGION_LENGTH;
	small.mmio_base = pages;
	small.mmio_phys_end = MMIO_REGION_LENGTH;
	small.cap = 1u << IOMMU_CAP_EFR;
	small.features = FEATURE_PC;
	// What lies just past the small window would read as 5 banks of 3.
	*reinterpret_cast<u32 *>(pages + MMIO_CNTR_CONF_OFFSET) = (5u << CNTR_CONF_BANKS_SHIFT) | (3u << CNTR_CONF_COUNTERS_SHIFT);

	const bool present = amd_iommu_pc_present;
	struct amd_iommu *const saved = amd_iommu_rlookup_table[0];
	amd_iommu_rlookup_table[0] = &served;
	init_iommu_perf_ctr(&small);
	amd_iommu_rlookup_table[0] = saved;
	const bool found = amd_iommu_pc_present;
	amd_iommu_pc_present = present;
	vfree(large);
	free_pages(reinterpret_cast<unsigned long>(pages), get_order(2 * MMIO_REGION_LENGTH));
	KT_EXPECT(found);
	KT_EXPECT_EQ(small.max_banks, 0);
	KT_EXPECT_EQ(small.max_counters, 0);
}

// When the PCI stage found no function for an IOMMU and remapping keeps
// the tables, the IOMMU stays on the list: the resume path enables it and
// leaves its interrupt alone.
KTEST(amd_iommu, resume_passes_over_an_iommu_without_its_pci_function)
{
	if (!amd_iommus_present)
		KT_SKIP(NO_IOMMU);
	FakeIommu f;
	KT_ASSERT(f.ok());
	// One invalidate-all flushes it, run by its hardware as it comes.
	f.iommu->cap = 1u << IOMMU_CAP_EFR;
	f.iommu->features = FEATURE_IA;
	fake.released = true;
	list_add_tail(&f.iommu->list, &amd_iommu_list);
	const int ret = amd_iommu_irq_ops.reenable(IRQ_REMAP_XAPIC_MODE);
	list_del(&f.iommu->list);
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT(!f.iommu->int_enabled);
	KT_EXPECT(iommu_readl(f.iommu, MMIO_CONTROL_OFFSET) & (1u << CONTROL_IOMMU_EN));
	KT_EXPECT_EQ(f.head(), f.tail());
	struct amd_iommu *iommu = amd_iommus[0];
	KT_EXPECT(iommu_readl(iommu, MMIO_CONTROL_OFFSET) & (1u << CONTROL_EVT_INT_EN));
	KT_ASSERT_EQ(iommu_flush_dte(iommu, 0), 0);
	KT_EXPECT_EQ(iommu_completion_wait(iommu), 0);
}
