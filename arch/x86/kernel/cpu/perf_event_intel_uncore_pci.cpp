// The uncore PCI box types: the Sandy Bridge-EP and Ivy Bridge-EP boxes
// reached through configuration space of the package's own PCI functions
// (home agent, memory controller channels, QPI ports with their packet
// match and mask in the port's filter device, R2PCIe, R3QPI, and on Ivy
// Bridge-EP the IRP box), and the client memory controller, whose two
// free-running counters sit in a memory window the host bridge names.
// Also the PCI id tables that bind the functions to their boxes.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/printk.h>

#include "perf_event_intel_uncore.h"

namespace {

// ---- Register numbers --------------------------------------------------------------------

// The box control of every PCI box.
constexpr unsigned int SNBEP_PCI_PMON_BOX_CTL = 0xf4;
constexpr unsigned int SNBEP_PCI_PMON_CTL0 = 0xd8;
constexpr unsigned int SNBEP_PCI_PMON_CTR0 = 0xa0;
constexpr unsigned int SNBEP_MC_CHy_PCI_PMON_FIXED_CTL = 0xf0;
constexpr unsigned int SNBEP_MC_CHy_PCI_PMON_FIXED_CTR = 0xd0;
// The packet match and mask registers of a QPI port's filter device.
constexpr unsigned int SNBEP_Q_Py_PCI_PMON_PKT_MATCH0 = 0x228;
constexpr unsigned int SNBEP_Q_Py_PCI_PMON_PKT_MATCH1 = 0x22c;
constexpr unsigned int SNBEP_Q_Py_PCI_PMON_PKT_MASK0 = 0x238;
constexpr unsigned int SNBEP_Q_Py_PCI_PMON_PKT_MASK1 = 0x23c;
// The QPI event that counts matched packets.
constexpr u64 SNBEP_QPI_PKT_MATCH_EVENT = 0x38;
constexpr u64 SNBEP_PMON_CTL_EV_SEL_MASK = 0xff;

// The client memory controller: the window's base in the host bridge,
// its size, the two counters and their events.
constexpr int SNB_UNCORE_PCI_IMC_BAR_OFFSET = 0x48;
constexpr unsigned long SNB_UNCORE_PCI_IMC_MAP_SIZE = 0x6000;
constexpr u64 SNB_UNCORE_PCI_IMC_DATA_READS = 0x1;
constexpr unsigned int SNB_UNCORE_PCI_IMC_DATA_READS_BASE = 0x5050;
constexpr u64 SNB_UNCORE_PCI_IMC_DATA_WRITES = 0x2;
constexpr unsigned int SNB_UNCORE_PCI_IMC_DATA_WRITES_BASE = 0x5054;
constexpr u64 SNB_UNCORE_PCI_IMC_EVENT_MASK = 0xff;
constexpr int UNCORE_PMC_IDX_FIXED_WRITES = UNCORE_PMC_IDX_FIXED + 1;
// The client memory controller is polled every 5 s: its counters are 32
// bits wide and count 64-byte lines.
constexpr u64 SNB_UNCORE_IMC_HRTIMER_INTERVAL = 5ULL * 1000000000ULL;

// ---- Sandy Bridge-EP and Ivy Bridge-EP PCI boxes ------------------------------------------

template <u64 InitValue>
void snbep_uncore_pci_init_box(struct intel_uncore_box *box)
{
	const unsigned int box_ctl = uncore_pci_box_ctl(box);
	if (box_ctl)
		pci_write_config_dword(box->pci_dev, static_cast<int>(box_ctl), static_cast<u32>(InitValue));
}

template <bool Freeze>
void snbep_uncore_pci_freeze_box(struct intel_uncore_box *box)
{
	const int box_ctl = static_cast<int>(uncore_pci_box_ctl(box));
	u32 config = 0;
	if (pci_read_config_dword(box->pci_dev, box_ctl, &config))
		return;
	if (Freeze)
		config |= static_cast<u32>(SNBEP_PMON_BOX_CTL_FRZ);
	else
		config &= ~static_cast<u32>(SNBEP_PMON_BOX_CTL_FRZ);
	pci_write_config_dword(box->pci_dev, box_ctl, config);
}

void snbep_uncore_pci_disable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	pci_write_config_dword(box->pci_dev, static_cast<int>(event->hw.config_base), static_cast<u32>(event->hw.config));
}

void snbep_uncore_pci_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	pci_write_config_dword(box->pci_dev, static_cast<int>(event->hw.config_base),
			       static_cast<u32>(event->hw.config | UNCORE_CTL_EN));
}

// A 64-bit count as two configuration reads, low half first; a half whose
// read fails counts as 0.
u64 uncore_pci_read_halves(struct pci_dev *pdev, unsigned int reg)
{
	u32 low = 0, high = 0;
	if (pci_read_config_dword(pdev, static_cast<int>(reg), &low))
		low = 0;
	if (pci_read_config_dword(pdev, static_cast<int>(reg + 4), &high))
		high = 0;
	return static_cast<u64>(high) << 32 | low;
}

u64 snbep_uncore_pci_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
	return uncore_pci_read_halves(box->pci_dev, static_cast<unsigned int>(event->hw.event_base));
}

// QPI packet matching: event 0x38 counts the packets that match config1
// under the mask config2, both programmed in the port's filter device.
int snbep_qpi_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if ((hwc->config & SNBEP_PMON_CTL_EV_SEL_MASK) != SNBEP_QPI_PKT_MATCH_EVENT)
		return 0;
	hwc->extra_reg.idx = 0;
	hwc->extra_reg.reg = SNBEP_Q_Py_PCI_PMON_PKT_MATCH0;
	hwc->extra_reg.config = event->attr.config1;
	hwc->branch_reg.reg = SNBEP_Q_Py_PCI_PMON_PKT_MASK0;
	hwc->branch_reg.config = event->attr.config2;
	return 0;
}

// The filter device of the box's port in its package; the servers have
// two per package, so a third port has none.
struct pci_dev *qpi_port_filter(const struct intel_uncore_box *box)
{
	const int port = box->pmu->pmu_idx;
	if (box->phys_id < 0 || box->phys_id >= UNCORE_SOCKET_MAX || port >= UNCORE_EXTRA_PCI_DEV_MAX)
		return nullptr;
	return extra_pci_dev[box->phys_id][port];
}

constinit bool missing_filter_warned = false;

void snbep_qpi_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
		struct pci_dev *filter = qpi_port_filter(box);
		if (filter) {
			const u64 match = hwc->extra_reg.config, mask = hwc->branch_reg.config;
			pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MATCH0, static_cast<u32>(match));
			pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MATCH1, static_cast<u32>(match >> 32));
			pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MASK0, static_cast<u32>(mask));
			pci_write_config_dword(filter, SNBEP_Q_Py_PCI_PMON_PKT_MASK1, static_cast<u32>(mask >> 32));
		} else if (!__atomic_exchange_n(&missing_filter_warned, true, __ATOMIC_RELAXED)) {
			printk(KERN_WARNING "uncore: qpi port %d of package %d has no filter device, counting unfiltered\n",
			       box->pmu->pmu_idx, box->phys_id);
		}
	}
	pci_write_config_dword(box->pci_dev, static_cast<int>(hwc->config_base),
			       static_cast<u32>(hwc->config | UNCORE_CTL_EN));
}

// The Ivy Bridge-EP IRP box keeps its registers at offsets of its own.
constexpr unsigned int ivt_uncore_irp_ctls[] = {0xd8, 0xdc, 0xe0, 0xe4};
constexpr unsigned int ivt_uncore_irp_ctrs[] = {0xa0, 0xb0, 0xb8, 0xc0};

void ivt_uncore_irp_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	pci_write_config_dword(box->pci_dev, static_cast<int>(ivt_uncore_irp_ctls[hwc->idx]),
			       static_cast<u32>(hwc->config | UNCORE_CTL_EN));
}

void ivt_uncore_irp_disable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	pci_write_config_dword(box->pci_dev, static_cast<int>(ivt_uncore_irp_ctls[hwc->idx]),
			       static_cast<u32>(hwc->config));
}

u64 ivt_uncore_irp_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
	return uncore_pci_read_halves(box->pci_dev, ivt_uncore_irp_ctrs[event->hw.idx]);
}

// ---- Client memory controller ------------------------------------------------------------

void snb_uncore_imc_init_box(struct intel_uncore_box *box)
{
	u32 low = 0, high = 0;
	pci_read_config_dword(box->pci_dev, SNB_UNCORE_PCI_IMC_BAR_OFFSET, &low);
	pci_read_config_dword(box->pci_dev, SNB_UNCORE_PCI_IMC_BAR_OFFSET + 4, &high);
	const u64 addr = (static_cast<u64>(high) << 32 | low) & ~0xfffULL;
	box->io_addr = ioremap_nocache(addr, SNB_UNCORE_PCI_IMC_MAP_SIZE);
	box->hrtimer_duration = SNB_UNCORE_IMC_HRTIMER_INTERVAL;
}

void snb_uncore_imc_nothing(struct intel_uncore_box *) {}
void snb_uncore_imc_event_nothing(struct intel_uncore_box *, struct perf_event *) {}

// A window that could not be mapped reads as a counter standing still.
u64 snb_uncore_imc_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
	if (!box->io_addr)
		return 0;
	return ioread32(static_cast<u8 *>(box->io_addr) + event->hw.event_base);
}

int snb_uncore_imc_hw_config(struct intel_uncore_box *, struct perf_event *) { return 0; }

struct intel_uncore_pmu *imc_event_to_pmu(struct perf_event *event)
{
	return container_of(event->pmu, struct intel_uncore_pmu, pmu);
}

int snb_uncore_imc_event_init(struct perf_event *event)
{
	if (event->attr.type != static_cast<u32>(event->pmu->type))
		return -ENOENT;
	struct intel_uncore_pmu *pmu = imc_event_to_pmu(event);
	if (pmu->func_id < 0)
		return -ENOENT;
	const struct perf_event_attr &attr = event->attr;
	if (attr.sample_period || attr.exclude_user || attr.exclude_kernel || attr.exclude_hv || attr.exclude_idle ||
	    attr.exclude_host || attr.exclude_guest)
		return -EINVAL;
	if (event->cpu < 0)
		return -EINVAL;
	if (attr.config & ~SNB_UNCORE_PCI_IMC_EVENT_MASK)
		return -EINVAL;
	struct intel_uncore_box *box = uncore_pmu_to_box(pmu, event->cpu);
	if (!box || box->cpu < 0)
		return -EINVAL;
	uncore_event_start_on_box(event, box);
	switch (attr.config & SNB_UNCORE_PCI_IMC_EVENT_MASK) {
	case SNB_UNCORE_PCI_IMC_DATA_READS:
		event->hw.idx = UNCORE_PMC_IDX_FIXED;
		event->hw.event_base = SNB_UNCORE_PCI_IMC_DATA_READS_BASE;
		break;
	case SNB_UNCORE_PCI_IMC_DATA_WRITES:
		event->hw.idx = UNCORE_PMC_IDX_FIXED_WRITES;
		event->hw.event_base = SNB_UNCORE_PCI_IMC_DATA_WRITES_BASE;
		break;
	default:
		return -EINVAL;
	}
	event->hw.config = attr.config & SNB_UNCORE_PCI_IMC_EVENT_MASK;
	// The counters run freely: a group needs no check.
	return 0;
}

void snb_uncore_imc_event_start(struct perf_event *event, int)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	if (WARN_ON_ONCE(!(event->hw.state & PERF_HW_STOPPED)))
		return;
	event->hw.state = 0;
	box->n_active++;
	list_add_tail(&event->active_entry, &box->active_list);
	atomic64_set(&event->hw.prev_count, static_cast<long>(snb_uncore_imc_read_counter(box, event)));
	if (box->n_active == 1)
		uncore_pmu_start_hrtimer(box);
}

void snb_uncore_imc_event_stop(struct perf_event *event, int flags)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	struct hw_perf_event *hwc = &event->hw;
	if (!(hwc->state & PERF_HW_STOPPED)) {
		box->n_active--;
		WARN_ON_ONCE(hwc->state & PERF_HW_STOPPED);
		hwc->state |= PERF_HW_STOPPED;
		list_del(&event->active_entry);
		if (box->n_active == 0)
			uncore_pmu_cancel_hrtimer(box);
	}
	if ((flags & PERF_PMU_FLAG_UPDATE) && !(hwc->state & PERF_HW_UPTODATE)) {
		uncore_perf_event_update(box, event);
		hwc->state |= PERF_HW_UPTODATE;
	}
}

int snb_uncore_imc_event_add(struct perf_event *event, int)
{
	struct intel_uncore_box *box = uncore_event_to_box(event);
	if (!box)
		return -ENODEV;
	event->hw.state = PERF_HW_UPTODATE | PERF_HW_STOPPED;
	snb_uncore_imc_event_start(event, 0);
	return 0;
}

void snb_uncore_imc_event_del(struct perf_event *event, int) { snb_uncore_imc_event_stop(event, PERF_PMU_FLAG_UPDATE); }

constinit struct pmu snb_uncore_imc_pmu = [] {
	struct pmu p{};
	p.task_ctx_nr = perf_invalid_context;
	p.event_init = snb_uncore_imc_event_init;
	p.add = snb_uncore_imc_event_add;
	p.del = snb_uncore_imc_event_del;
	p.start = snb_uncore_imc_event_start;
	p.stop = snb_uncore_imc_event_stop;
	p.read = uncore_pmu_event_read;
	return p;
}();

// ---- Operation tables ---------------------------------------------------------------------

// The operations of a SNB-EP style PCI box whose control word `BoxCtl`
// sets up; a QPI box also filters its events and shares its constraints.
template <u64 BoxCtl, bool Qpi>
constexpr struct intel_uncore_ops snbep_pci_box_ops()
{
	return {
		snbep_uncore_pci_init_box<BoxCtl>,
		snbep_uncore_pci_freeze_box<true>,
		snbep_uncore_pci_freeze_box<false>,
		snbep_uncore_pci_disable_event,
		Qpi ? snbep_qpi_enable_event : snbep_uncore_pci_enable_event,
		snbep_uncore_pci_read_counter,
		Qpi ? snbep_qpi_hw_config : nullptr,
		Qpi ? uncore_get_constraint : nullptr,
		Qpi ? uncore_put_constraint : nullptr,
	};
}

constinit const struct intel_uncore_ops snbep_uncore_pci_ops = snbep_pci_box_ops<SNBEP_PMON_BOX_CTL_INT, false>();
constinit const struct intel_uncore_ops snbep_uncore_qpi_ops = snbep_pci_box_ops<SNBEP_PMON_BOX_CTL_INT, true>();
constinit const struct intel_uncore_ops ivt_uncore_pci_ops = snbep_pci_box_ops<IVT_PMON_BOX_CTL_INT, false>();
constinit const struct intel_uncore_ops ivt_uncore_qpi_ops = snbep_pci_box_ops<IVT_PMON_BOX_CTL_INT, true>();

constinit const struct intel_uncore_ops ivt_uncore_irp_ops = {
	snbep_uncore_pci_init_box<IVT_PMON_BOX_CTL_INT>, snbep_uncore_pci_freeze_box<true>,
	snbep_uncore_pci_freeze_box<false>, ivt_uncore_irp_disable_event,
	ivt_uncore_irp_enable_event, ivt_uncore_irp_read_counter, nullptr, nullptr, nullptr,
};

constinit const struct intel_uncore_ops snb_uncore_imc_ops = {
	snb_uncore_imc_init_box, snb_uncore_imc_nothing, snb_uncore_imc_nothing, snb_uncore_imc_event_nothing,
	snb_uncore_imc_event_nothing, snb_uncore_imc_read_counter, snb_uncore_imc_hw_config, nullptr, nullptr,
};

// ---- Formats and aliases ------------------------------------------------------------------

constinit format_attr format_attr_match_rds = UNCORE_FORMAT("match_rds", "config1:48-51");
constinit format_attr format_attr_match_rnid30 = UNCORE_FORMAT("match_rnid30", "config1:32-35");
constinit format_attr format_attr_match_rnid4 = UNCORE_FORMAT("match_rnid4", "config1:31");
constinit format_attr format_attr_match_dnid = UNCORE_FORMAT("match_dnid", "config1:13-17");
constinit format_attr format_attr_match_mc = UNCORE_FORMAT("match_mc", "config1:9-12");
constinit format_attr format_attr_match_opc = UNCORE_FORMAT("match_opc", "config1:5-8");
constinit format_attr format_attr_match_vnw = UNCORE_FORMAT("match_vnw", "config1:3-4");
constinit format_attr format_attr_match0 = UNCORE_FORMAT("match0", "config1:0-31");
constinit format_attr format_attr_match1 = UNCORE_FORMAT("match1", "config1:32-63");
constinit format_attr format_attr_mask_rds = UNCORE_FORMAT("mask_rds", "config2:48-51");
constinit format_attr format_attr_mask_rnid30 = UNCORE_FORMAT("mask_rnid30", "config2:32-35");
constinit format_attr format_attr_mask_rnid4 = UNCORE_FORMAT("mask_rnid4", "config2:31");
constinit format_attr format_attr_mask_dnid = UNCORE_FORMAT("mask_dnid", "config2:13-17");
constinit format_attr format_attr_mask_mc = UNCORE_FORMAT("mask_mc", "config2:9-12");
constinit format_attr format_attr_mask_opc = UNCORE_FORMAT("mask_opc", "config2:5-8");
constinit format_attr format_attr_mask_vnw = UNCORE_FORMAT("mask_vnw", "config2:3-4");
constinit format_attr format_attr_mask0 = UNCORE_FORMAT("mask0", "config2:0-31");
constinit format_attr format_attr_mask1 = UNCORE_FORMAT("mask1", "config2:32-63");

constinit struct attribute *snbep_uncore_formats_attr[] = {
	&uncore_format_event.attr.attr, &uncore_format_umask.attr.attr,	  &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,	&uncore_format_thresh8.attr.attr, nullptr,
};

// The QPI formats; the Ivy Bridge-EP list is the same without inv.
constinit struct attribute *snbep_uncore_qpi_formats_attr[] = {
	&uncore_format_event_ext.attr.attr,   &uncore_format_umask.attr.attr,	  &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,	      &uncore_format_thresh8.attr.attr,	  &format_attr_match_rds.attr.attr,
	&format_attr_match_rnid30.attr.attr,  &format_attr_match_rnid4.attr.attr, &format_attr_match_dnid.attr.attr,
	&format_attr_match_mc.attr.attr,      &format_attr_match_opc.attr.attr,	  &format_attr_match_vnw.attr.attr,
	&format_attr_match0.attr.attr,	      &format_attr_match1.attr.attr,	  &format_attr_mask_rds.attr.attr,
	&format_attr_mask_rnid30.attr.attr,   &format_attr_mask_rnid4.attr.attr,  &format_attr_mask_dnid.attr.attr,
	&format_attr_mask_mc.attr.attr,	      &format_attr_mask_opc.attr.attr,	  &format_attr_mask_vnw.attr.attr,
	&format_attr_mask0.attr.attr,	      &format_attr_mask1.attr.attr,	  nullptr,
};

constinit struct attribute *ivt_uncore_qpi_formats_attr[] = {
	&uncore_format_event_ext.attr.attr,   &uncore_format_umask.attr.attr,	  &uncore_format_edge.attr.attr,
	&uncore_format_thresh8.attr.attr,     &format_attr_match_rds.attr.attr,	  &format_attr_match_rnid30.attr.attr,
	&format_attr_match_rnid4.attr.attr,   &format_attr_match_dnid.attr.attr,  &format_attr_match_mc.attr.attr,
	&format_attr_match_opc.attr.attr,     &format_attr_match_vnw.attr.attr,	  &format_attr_match0.attr.attr,
	&format_attr_match1.attr.attr,	      &format_attr_mask_rds.attr.attr,	  &format_attr_mask_rnid30.attr.attr,
	&format_attr_mask_rnid4.attr.attr,    &format_attr_mask_dnid.attr.attr,	  &format_attr_mask_mc.attr.attr,
	&format_attr_mask_opc.attr.attr,      &format_attr_mask_vnw.attr.attr,	  &format_attr_mask0.attr.attr,
	&format_attr_mask1.attr.attr,	      nullptr,
};

constinit struct attribute *snb_uncore_imc_formats_attr[] = {&uncore_format_event.attr.attr, nullptr};

constinit const struct attribute_group snbep_uncore_format_group = format_group(snbep_uncore_formats_attr);
constinit const struct attribute_group ivt_uncore_format_group = format_group(snbep_uncore_formats_attr);
constinit const struct attribute_group snbep_uncore_qpi_format_group = format_group(snbep_uncore_qpi_formats_attr);
constinit const struct attribute_group ivt_uncore_qpi_format_group = format_group(ivt_uncore_qpi_formats_attr);
constinit const struct attribute_group snb_uncore_imc_format_group = format_group(snb_uncore_imc_formats_attr);

constinit struct uncore_event_desc snbep_uncore_imc_events[] = {
	UNCORE_EVENT_DESC("clockticks", "event=0xff,umask=0x00"),
	UNCORE_EVENT_DESC("cas_count_read", "event=0x04,umask=0x03"),
	UNCORE_EVENT_DESC("cas_count_write", "event=0x04,umask=0x0c"),
	UNCORE_EVENT_DESC_END(),
};

constinit struct uncore_event_desc snbep_uncore_qpi_events[] = {
	UNCORE_EVENT_DESC("clockticks", "event=0x14"),
	UNCORE_EVENT_DESC("txl_flits_active", "event=0x00,umask=0x06"),
	UNCORE_EVENT_DESC("drs_data", "event=0x102,umask=0x08"),
	UNCORE_EVENT_DESC("ncb_data", "event=0x103,umask=0x04"),
	UNCORE_EVENT_DESC_END(),
};

constinit struct uncore_event_desc snb_uncore_imc_events[] = {
	UNCORE_EVENT_DESC("data_reads", "event=0x01"),
	UNCORE_EVENT_DESC("data_reads.scale", "6.103515625e-5"),
	UNCORE_EVENT_DESC("data_reads.unit", "MiB"),
	UNCORE_EVENT_DESC("data_writes", "event=0x02"),
	UNCORE_EVENT_DESC("data_writes.scale", "6.103515625e-5"),
	UNCORE_EVENT_DESC("data_writes.unit", "MiB"),
	UNCORE_EVENT_DESC_END(),
};

// ---- Constraints -------------------------------------------------------------------------

constinit struct event_constraint snbep_uncore_r2pcie_constraints[] = {
	UNCORE_EVENT_CONSTRAINT(0x10, 0x3), UNCORE_EVENT_CONSTRAINT(0x11, 0x3), UNCORE_EVENT_CONSTRAINT(0x12, 0x1),
	UNCORE_EVENT_CONSTRAINT(0x23, 0x3), UNCORE_EVENT_CONSTRAINT(0x24, 0x3), UNCORE_EVENT_CONSTRAINT(0x25, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x26, 0x3), UNCORE_EVENT_CONSTRAINT(0x32, 0x3), UNCORE_EVENT_CONSTRAINT(0x33, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x34, 0x3), EVENT_CONSTRAINT_END(),
};

// Events 0x10-0x12 and 0x20-0x39 on counters 0 and 1, except 0x13 on
// counter 0 only and 0x27 and 0x35 on any.
constexpr bool r3qpi_pair_event(unsigned int code)
{
	return (code >= 0x10 && code <= 0x12) || (code >= 0x20 && code <= 0x26) || (code >= 0x28 && code <= 0x34) ||
	       (code >= 0x36 && code <= 0x39);
}
constexpr int R3QPI_CONSTRAINTS = 1 + 3 + 7 + 13 + 4;
struct r3qpi_table {
	event_constraint rows[R3QPI_CONSTRAINTS + 1];
};
constexpr r3qpi_table make_r3qpi_constraints()
{
	r3qpi_table t{};
	int n = 0;
	for (unsigned int code = 0x10; code <= 0x39; code++) {
		if (code == 0x13)
			t.rows[n++] = UNCORE_EVENT_CONSTRAINT(code, 0x1);
		else if (r3qpi_pair_event(code))
			t.rows[n++] = UNCORE_EVENT_CONSTRAINT(code, 0x3);
	}
	t.rows[n] = EVENT_CONSTRAINT_END();
	return t;
}
constinit r3qpi_table snbep_uncore_r3qpi_constraints = make_r3qpi_constraints();
static_assert(make_r3qpi_constraints().rows[R3QPI_CONSTRAINTS].weight < 0);

} // namespace

// ---- Types -------------------------------------------------------------------------------

extern "C" {

constinit struct intel_uncore_type snbep_uncore_ha = with_box(
	make_type("ha", 4, 1, 48, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff84ffff, &snbep_uncore_pci_ops,
		  &snbep_uncore_format_group),
	SNBEP_PCI_PMON_BOX_CTL, 0, 0);

constinit struct intel_uncore_type snbep_uncore_imc = with_events(
	with_box(with_fixed(make_type("imc", 4, 4, 48, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff84ffff,
				      &snbep_uncore_pci_ops, &snbep_uncore_format_group),
			    SNBEP_MC_CHy_PCI_PMON_FIXED_CTR, SNBEP_MC_CHy_PCI_PMON_FIXED_CTL, 48),
		 SNBEP_PCI_PMON_BOX_CTL, 0, 0),
	snbep_uncore_imc_events);

constinit struct intel_uncore_type snbep_uncore_qpi = with_events(
	with_box(make_type("qpi", 4, 2, 48, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xffa4ffff, &snbep_uncore_qpi_ops,
			   &snbep_uncore_qpi_format_group),
		 SNBEP_PCI_PMON_BOX_CTL, 0, 1),
	snbep_uncore_qpi_events);

constinit struct intel_uncore_type snbep_uncore_r2pcie = with_constraints(
	with_box(make_type("r2pcie", 4, 1, 44, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff84ffff,
			   &snbep_uncore_pci_ops, &snbep_uncore_format_group),
		 SNBEP_PCI_PMON_BOX_CTL, 0, 0),
	snbep_uncore_r2pcie_constraints);

constinit struct intel_uncore_type snbep_uncore_r3qpi = with_constraints(
	with_box(make_type("r3qpi", 3, 2, 44, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff84ffff,
			   &snbep_uncore_pci_ops, &snbep_uncore_format_group),
		 SNBEP_PCI_PMON_BOX_CTL, 0, 0),
	snbep_uncore_r3qpi_constraints.rows);

constinit struct intel_uncore_type ivt_uncore_ha = with_box(
	make_type("ha", 4, 2, 48, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff04ffff, &ivt_uncore_pci_ops,
		  &ivt_uncore_format_group),
	SNBEP_PCI_PMON_BOX_CTL, 0, 0);

constinit struct intel_uncore_type ivt_uncore_imc = with_box(
	with_fixed(make_type("imc", 4, 8, 48, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff04ffff, &ivt_uncore_pci_ops,
			     &ivt_uncore_format_group),
		   SNBEP_MC_CHy_PCI_PMON_FIXED_CTR, SNBEP_MC_CHy_PCI_PMON_FIXED_CTL, 48),
	SNBEP_PCI_PMON_BOX_CTL, 0, 0);

constinit struct intel_uncore_type ivt_uncore_irp = with_box(
	make_type("irp", 4, 1, 48, 0, 0, 0xff04ffff, &ivt_uncore_irp_ops, &ivt_uncore_format_group),
	SNBEP_PCI_PMON_BOX_CTL, 0, 0);

constinit struct intel_uncore_type ivt_uncore_qpi = with_box(
	make_type("qpi", 4, 3, 48, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff24ffff, &ivt_uncore_qpi_ops,
		  &ivt_uncore_qpi_format_group),
	SNBEP_PCI_PMON_BOX_CTL, 0, 1);

constinit struct intel_uncore_type ivt_uncore_r2pcie = with_constraints(
	with_box(make_type("r2pcie", 4, 1, 44, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff04ffff,
			   &ivt_uncore_pci_ops, &ivt_uncore_format_group),
		 SNBEP_PCI_PMON_BOX_CTL, 0, 0),
	snbep_uncore_r2pcie_constraints);

constinit struct intel_uncore_type ivt_uncore_r3qpi = with_constraints(
	with_box(make_type("r3qpi", 3, 3, 44, SNBEP_PCI_PMON_CTR0, SNBEP_PCI_PMON_CTL0, 0xff04ffff,
			   &ivt_uncore_pci_ops, &ivt_uncore_format_group),
		 SNBEP_PCI_PMON_BOX_CTL, 0, 0),
	snbep_uncore_r3qpi_constraints.rows);

// The client memory controller: two free-running 32-bit counters in the
// window, read at 0x5050 and 0x5054, with a PMU of its own.
constinit struct intel_uncore_type snb_uncore_imc = [] {
	intel_uncore_type t = with_events(
		with_fixed(make_type("imc", 2, 1, 32, SNB_UNCORE_PCI_IMC_DATA_READS_BASE, 0, SNB_UNCORE_PCI_IMC_EVENT_MASK,
				     &snb_uncore_imc_ops, &snb_uncore_imc_format_group),
			   SNB_UNCORE_PCI_IMC_DATA_READS_BASE, 0, 32),
		snb_uncore_imc_events);
	t.pmu = &snb_uncore_imc_pmu;
	return t;
}();

// Type-index order: the id tables' driver data counts on it.
constinit struct intel_uncore_type *snbep_pci_uncores[] = {&snbep_uncore_ha, &snbep_uncore_imc, &snbep_uncore_qpi,
							   &snbep_uncore_r2pcie, &snbep_uncore_r3qpi, nullptr};
constinit struct intel_uncore_type *ivt_pci_uncores[] = {&ivt_uncore_ha,  &ivt_uncore_imc,    &ivt_uncore_irp,
							 &ivt_uncore_qpi, &ivt_uncore_r2pcie, &ivt_uncore_r3qpi,
							 nullptr};
constinit struct intel_uncore_type *snb_pci_uncores[] = {&snb_uncore_imc, nullptr};

} // extern "C"

// ---- PCI id tables -----------------------------------------------------------------------

namespace {

enum : unsigned long { SNBEP_PCI_UNCORE_HA, SNBEP_PCI_UNCORE_IMC, SNBEP_PCI_UNCORE_QPI, SNBEP_PCI_UNCORE_R2PCIE,
		       SNBEP_PCI_UNCORE_R3QPI };
enum : unsigned long { IVT_PCI_UNCORE_HA, IVT_PCI_UNCORE_IMC, IVT_PCI_UNCORE_IRP, IVT_PCI_UNCORE_QPI,
		       IVT_PCI_UNCORE_R2PCIE, IVT_PCI_UNCORE_R3QPI };
constexpr unsigned long SNB_PCI_UNCORE_IMC = 0;

constexpr pci_device_id intel_row(u32 device, unsigned long type, unsigned long idx)
{
	return PCI_DEVICE_DATA(PCI_VENDOR_ID_INTEL, device, UNCORE_PCI_DEV_DATA(type, idx));
}

constinit const struct pci_device_id snbep_uncore_pci_ids[] = {
	intel_row(0x3c46, SNBEP_PCI_UNCORE_HA, 0),
	intel_row(0x3cb0, SNBEP_PCI_UNCORE_IMC, 0),
	intel_row(0x3cb1, SNBEP_PCI_UNCORE_IMC, 1),
	intel_row(0x3cb4, SNBEP_PCI_UNCORE_IMC, 2),
	intel_row(0x3cb5, SNBEP_PCI_UNCORE_IMC, 3),
	intel_row(0x3c41, SNBEP_PCI_UNCORE_QPI, 0),
	intel_row(0x3c42, SNBEP_PCI_UNCORE_QPI, 1),
	intel_row(0x3c43, SNBEP_PCI_UNCORE_R2PCIE, 0),
	intel_row(0x3c44, SNBEP_PCI_UNCORE_R3QPI, 0),
	intel_row(0x3c45, SNBEP_PCI_UNCORE_R3QPI, 1),
	intel_row(0x3c86, UNCORE_EXTRA_PCI_DEV, 0),
	intel_row(0x3c96, UNCORE_EXTRA_PCI_DEV, 1),
	PCI_DEVICE_ID_END(),
};

constinit const struct pci_device_id ivt_uncore_pci_ids[] = {
	intel_row(0x0e30, IVT_PCI_UNCORE_HA, 0),
	intel_row(0x0e38, IVT_PCI_UNCORE_HA, 1),
	intel_row(0x0eb4, IVT_PCI_UNCORE_IMC, 0),
	intel_row(0x0eb5, IVT_PCI_UNCORE_IMC, 1),
	intel_row(0x0eb0, IVT_PCI_UNCORE_IMC, 2),
	intel_row(0x0eb1, IVT_PCI_UNCORE_IMC, 3),
	intel_row(0x0ef4, IVT_PCI_UNCORE_IMC, 4),
	intel_row(0x0ef5, IVT_PCI_UNCORE_IMC, 5),
	intel_row(0x0ef0, IVT_PCI_UNCORE_IMC, 6),
	intel_row(0x0ef1, IVT_PCI_UNCORE_IMC, 7),
	intel_row(0x0e39, IVT_PCI_UNCORE_IRP, 0),
	intel_row(0x0e32, IVT_PCI_UNCORE_QPI, 0),
	intel_row(0x0e33, IVT_PCI_UNCORE_QPI, 1),
	intel_row(0x0e3a, IVT_PCI_UNCORE_QPI, 2),
	intel_row(0x0e34, IVT_PCI_UNCORE_R2PCIE, 0),
	intel_row(0x0e36, IVT_PCI_UNCORE_R3QPI, 0),
	intel_row(0x0e37, IVT_PCI_UNCORE_R3QPI, 1),
	intel_row(0x0e3e, IVT_PCI_UNCORE_R3QPI, 2),
	intel_row(0x0e86, UNCORE_EXTRA_PCI_DEV, 0),
	intel_row(0x0e96, UNCORE_EXTRA_PCI_DEV, 1),
	PCI_DEVICE_ID_END(),
};

constinit const struct pci_device_id snb_uncore_pci_ids[] = {intel_row(0x0100, SNB_PCI_UNCORE_IMC, 0),
							      PCI_DEVICE_ID_END()};
constinit const struct pci_device_id ivb_uncore_pci_ids[] = {intel_row(0x0154, SNB_PCI_UNCORE_IMC, 0),
							      PCI_DEVICE_ID_END()};
constinit const struct pci_device_id hsw_uncore_pci_ids[] = {intel_row(0x0c00, SNB_PCI_UNCORE_IMC, 0),
							      PCI_DEVICE_ID_END()};

// Probe and remove are set by the framework when it registers the driver.
constexpr pci_driver uncore_driver(const char *name, const pci_device_id *ids)
{
	pci_driver d{};
	d.name = name;
	d.id_table = ids;
	return d;
}

} // namespace

extern "C" {
constinit struct pci_driver snbep_uncore_pci_driver = uncore_driver("snbep_uncore", snbep_uncore_pci_ids);
constinit struct pci_driver ivt_uncore_pci_driver = uncore_driver("ivt_uncore", ivt_uncore_pci_ids);
constinit struct pci_driver snb_uncore_pci_driver = uncore_driver("snb_uncore", snb_uncore_pci_ids);
constinit struct pci_driver ivb_uncore_pci_driver = uncore_driver("ivb_uncore", ivb_uncore_pci_ids);
constinit struct pci_driver hsw_uncore_pci_driver = uncore_driver("hsw_uncore", hsw_uncore_pci_ids);
}
