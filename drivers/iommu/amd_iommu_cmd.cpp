// The AMD IOMMU's command queue, invalidations and logs. Every change the
// driver makes to the device table, the page tables or the interrupt tables
// reaches the hardware through commands queued here; completion waits tell
// when the hardware has acted on them. The IOMMU's interrupt thread drains
// the event log (printed) and the page-request log (passed to the PPR
// listeners).
//
// Each IOMMU's command buffer, tail and need_sync are guarded by its lock,
// taken with interrupts saved; completion waits spin with the lock released
// (1 µs steps), so they may run under the domain locks. The logs are read
// only by the IOMMU's interrupt thread, without a lock.
#include "amd_iommu_types.h"

#include <asm/page.h>
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/spinlock.h>

using namespace amd_iommu_rules;

void (*iommu_event_wait_round)(u8 *slot, int round);

namespace {

constexpr int LOOP_TIMEOUT = 100000;

constinit ATOMIC_NOTIFIER_HEAD(ppr_notifier);

int wait_on_sem(volatile u64 *sem)
{
	int i = 0;
	while (*sem == 0 && i < LOOP_TIMEOUT) {
		udelay(1);
		i += 1;
	}
	if (i == LOOP_TIMEOUT) {
		pr_alert("AMD-Vi: Completion-Wait loop timed out\n");
		return -EIO;
	}
	return 0;
}

u32 cmd_buf_bytes(const struct amd_iommu *iommu) { return iommu->cmd_buf_size & ~CMD_BUFFER_UNINITIALIZED; }

// A head or tail the hardware reports is used only as an entry offset
// inside the buffer.
u32 ring_offset(u32 reg, u32 size) { return reg & (size - 1) & ~(EVENT_ENTRY_SIZE - 1); }

// Caller holds iommu->lock.
void copy_cmd_to_buffer_locked(struct amd_iommu *iommu, const struct iommu_cmd &cmd, u32 tail)
{
	lockdep_assert_held(&iommu->lock);
	__builtin_memcpy(iommu->cmd_buf + tail, &cmd, sizeof(cmd));
	__atomic_thread_fence(__ATOMIC_RELEASE);
	iommu_writel(iommu, MMIO_CMD_TAIL_OFFSET, (tail + CMD_ENTRY_SIZE) % cmd_buf_bytes(iommu));
}

struct iommu_cmd completion_wait_for(volatile u64 *sem)
{
	const u64 address = __pa(const_cast<u64 *>(sem));
	WARN_ON(address & 0x7);
	return build_completion_wait(address);
}

struct amd_iommu *iommu_of(u16 devid) { return devid <= amd_iommu_last_bdf ? amd_iommu_rlookup_table[devid] : nullptr; }

int device_flush_iotlb(struct iommu_dev_data *dev_data, u64 address, size_t size)
{
	struct amd_iommu *iommu = iommu_of(dev_data->devid);
	if (!iommu)
		return -ENODEV;
	struct iommu_cmd cmd = build_inv_iotlb_pages(dev_data->devid, dev_data->ats.qdep, address, size);
	return iommu_queue_command(iommu, &cmd);
}

void iommu_flush_dte_all(struct amd_iommu *iommu)
{
	for (u32 devid = 0; devid <= 0xffff; devid++)
		iommu_flush_dte(iommu, static_cast<u16>(devid));
	iommu_completion_wait(iommu);
}

void iommu_flush_irt_all(struct amd_iommu *iommu)
{
	for (u32 devid = 0; devid <= 0xffff; devid++)
		iommu_flush_irt(iommu, static_cast<u16>(devid));
	iommu_completion_wait(iommu);
}

void iommu_flush_tlb_all(struct amd_iommu *iommu)
{
	for (u32 dom_id = 0; dom_id <= 0xffff; dom_id++) {
		struct iommu_cmd cmd = build_inv_iommu_pages(0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, static_cast<u16>(dom_id), true);
		iommu_queue_command(iommu, &cmd);
	}
	iommu_completion_wait(iommu);
}

void iommu_flush_all(struct amd_iommu *iommu)
{
	struct iommu_cmd cmd = build_inv_all();
	iommu_queue_command(iommu, &cmd);
	iommu_completion_wait(iommu);
}

// Polls the head until the hardware moves it from `head`.
int wait_for_head_move(const struct amd_iommu *iommu, u32 head)
{
	for (int i = 0; i < LOOP_TIMEOUT; i++) {
		if (ring_offset(iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET), cmd_buf_bytes(iommu)) != head)
			return 0;
		udelay(1);
	}
	pr_alert("AMD-Vi: Completion-Wait loop timed out\n");
	return -EIO;
}

// Queues one command with need_sync set to `sync`; `wait` marks the
// completion wait of iommu_completion_wait, in flight until its waiter
// has seen it. A nearly full buffer is drained first: by a completion
// wait of its own, or, when other processors' waits have taken the last
// slot, by waiting for the hardware to move on.
int queue_command(struct amd_iommu *iommu, const struct iommu_cmd &cmd, bool sync, bool wait)
{
	WARN_ON(iommu->cmd_buf_size & CMD_BUFFER_UNINITIALIZED);
	for (;;) {
		volatile u64 sem = 0;
		ring_action action;
		u32 head;
		{
			SpinLockIrqSaveGuard guard(iommu->lock);
			head = ring_offset(iommu_readl(iommu, MMIO_CMD_HEAD_OFFSET), cmd_buf_bytes(iommu));
			const u32 tail = ring_offset(iommu_readl(iommu, MMIO_CMD_TAIL_OFFSET), cmd_buf_bytes(iommu));
			action = command_ring_action(command_ring_room(head, tail, cmd_buf_bytes(iommu)));
			if (action == ring_action::queue) {
				copy_cmd_to_buffer_locked(iommu, cmd, tail);
				iommu->need_sync = sync;
				if (wait)
					atomic_inc(&iommu->waits_in_flight);
				return 0;
			}
			if (action == ring_action::drain)
				copy_cmd_to_buffer_locked(iommu, completion_wait_for(&sem), tail);
		}
		const int ret = action == ring_action::drain ? wait_on_sem(&sem) : wait_for_head_move(iommu, head);
		if (ret)
			return ret;
	}
}

// ---- The event log ----------------------------------------------------

void dump_dte_entry(u16 devid)
{
	if (devid > amd_iommu_last_bdf)
		return;
	for (int i = 0; i < 4; i++)
		pr_err("AMD-Vi: DTE[%d]: %016llx\n", i, static_cast<unsigned long long>(amd_iommu_dev_table[devid].data[i]));
}

// The command an illegal-command event names; only one inside this
// IOMMU's command buffer is read.
void dump_command(const struct amd_iommu *iommu, u64 phys_addr)
{
	const u64 base = __pa(iommu->cmd_buf);
	if (phys_addr < base || phys_addr + sizeof(struct iommu_cmd) > base + cmd_buf_bytes(iommu))
		return;
	const auto *cmd = reinterpret_cast<const u32 *>(iommu->cmd_buf + (phys_addr - base));
	for (int i = 0; i < 4; i++)
		pr_err("AMD-Vi: CMD[%d]: %08x\n", i, cmd[i]);
}

void iommu_print_event(struct amd_iommu *iommu, u8 *slot)
{
	auto *raw = reinterpret_cast<volatile u32 *>(slot);
	int count = 0;
	while (((raw[1] >> 28) & 0xf) == 0) {
		// The hardware may not have finished writing the entry.
		if (++count == LOOP_TIMEOUT) {
			pr_err("AMD-Vi: No event written to event log\n");
			return;
		}
		udelay(1);
		if (auto *round = iommu_event_wait_round)
			round(slot, count);
	}
	struct iommu_event entry;
	for (int i = 0; i < 4; i++)
		entry.data[i] = raw[i];
	const decoded_event e = decode_event(entry);
	const u8 bus = devid_bus(e.devid), dev = devid_slot(e.devid), fn = devid_func(e.devid);
	const unsigned long long address = e.address;

	switch (e.type) {
	case EVENT_TYPE_ILL_DEV:
		pr_err("AMD-Vi: Event logged [ILLEGAL_DEV_TABLE_ENTRY device=%02x:%02x.%x address=0x%016llx "
		       "flags=0x%04x]\n",
		       bus, dev, fn, address, e.flags);
		dump_dte_entry(e.devid);
		break;
	case EVENT_TYPE_IO_FAULT:
		pr_err("AMD-Vi: Event logged [IO_PAGE_FAULT device=%02x:%02x.%x domain=0x%04x address=0x%016llx "
		       "flags=0x%04x]\n",
		       bus, dev, fn, e.domid, address, e.flags);
		break;
	case EVENT_TYPE_DEV_TAB_ERR:
		pr_err("AMD-Vi: Event logged [DEV_TAB_HARDWARE_ERROR device=%02x:%02x.%x address=0x%016llx "
		       "flags=0x%04x]\n",
		       bus, dev, fn, address, e.flags);
		break;
	case EVENT_TYPE_PAGE_TAB_ERR:
		pr_err("AMD-Vi: Event logged [PAGE_TAB_HARDWARE_ERROR device=%02x:%02x.%x domain=0x%04x "
		       "address=0x%016llx flags=0x%04x]\n",
		       bus, dev, fn, e.domid, address, e.flags);
		break;
	case EVENT_TYPE_ILL_CMD:
		pr_err("AMD-Vi: Event logged [ILLEGAL_COMMAND_ERROR address=0x%016llx]\n", address);
		dump_command(iommu, e.address);
		break;
	case EVENT_TYPE_CMD_HARD_ERR:
		pr_err("AMD-Vi: Event logged [COMMAND_HARDWARE_ERROR address=0x%016llx flags=0x%04x]\n", address,
		       e.flags);
		break;
	case EVENT_TYPE_IOTLB_INV_TO:
		pr_err("AMD-Vi: Event logged [IOTLB_INV_TIMEOUT device=%02x:%02x.%x address=0x%016llx]\n", bus, dev, fn,
		       address);
		break;
	case EVENT_TYPE_INV_DEV_REQ:
		pr_err("AMD-Vi: Event logged [INVALID_DEVICE_REQUEST device=%02x:%02x.%x address=0x%016llx "
		       "flags=0x%04x]\n",
		       bus, dev, fn, address, e.flags);
		break;
	default:
		pr_err("AMD-Vi: Event logged [UNKNOWN type=0x%02x]\n", e.type);
		break;
	}
	for (int i = 0; i < 4; i++)
		raw[i] = 0;
}

// ---- The page-request log ----------------------------------------------

void iommu_handle_ppr_entry(const struct iommu_ppr_entry &entry)
{
	static DEFINE_RATELIMIT_STATE(unknown_ppr, 5 * HZ, 10);
	const decoded_ppr p = decode_ppr(entry);
	if (p.type != PPR_REQ_FAULT) {
		if (__ratelimit(&unknown_ppr))
			pr_err("AMD-Vi: Unknown PPR request received\n");
		return;
	}
	struct amd_iommu_fault fault = {p.address, p.pasid, p.devid, p.tag, p.flags};
	atomic_notifier_call_chain(&ppr_notifier, 0, &fault);
}

} // namespace

extern "C" {

void iommu_poll_events(struct amd_iommu *iommu)
{
	u32 head = ring_offset(iommu_readl(iommu, MMIO_EVT_HEAD_OFFSET), iommu->evt_buf_size);
	const u32 tail = ring_offset(iommu_readl(iommu, MMIO_EVT_TAIL_OFFSET), iommu->evt_buf_size);
	while (head != tail) {
		iommu_print_event(iommu, iommu->evt_buf + head);
		head = (head + EVENT_ENTRY_SIZE) % iommu->evt_buf_size;
	}
	iommu_writel(iommu, MMIO_EVT_HEAD_OFFSET, head);
}

// The head is kept here rather than read back, and one call takes at most
// a ring's worth of entries: a head register that drops the driver's
// writes or a tail that never settles cannot hold the thread here.
void iommu_poll_ppr_log(struct amd_iommu *iommu)
{
	if (!iommu->ppr_log)
		return;
	u32 head = ring_offset(iommu_readl(iommu, MMIO_PPR_HEAD_OFFSET), PPR_LOG_SIZE);
	for (u32 n = 0; n < PPR_LOG_SIZE / PPR_ENTRY_SIZE; n++) {
		if (head == ring_offset(iommu_readl(iommu, MMIO_PPR_TAIL_OFFSET), PPR_LOG_SIZE))
			return;
		auto *raw = reinterpret_cast<volatile u64 *>(iommu->ppr_log + head);
		// The hardware may signal the entry before it has written it.
		for (int i = 0; i < LOOP_TIMEOUT; i++) {
			if (raw[0] >> 60)
				break;
			udelay(1);
		}
		const struct iommu_ppr_entry entry = {{raw[0], raw[1]}};
		raw[0] = 0;
		raw[1] = 0;
		// Hand the slot back before handling the copy.
		head = (head + PPR_ENTRY_SIZE) % PPR_LOG_SIZE;
		iommu_writel(iommu, MMIO_PPR_HEAD_OFFSET, head);
		iommu_handle_ppr_entry(entry);
	}
}

int iommu_queue_command_sync(struct amd_iommu *iommu, struct iommu_cmd *cmd, bool sync)
{
	return queue_command(iommu, *cmd, sync, false);
}

int iommu_queue_command(struct amd_iommu *iommu, struct iommu_cmd *cmd)
{
	return iommu_queue_command_sync(iommu, cmd, true);
}

// need_sync false says a completion wait followed the last command, not
// that the wait is over: another processor may still be waiting for the
// one that covers this caller's commands. Only with none in flight is
// there nothing to wait for.
int iommu_completion_wait(struct amd_iommu *iommu)
{
	{
		SpinLockIrqSaveGuard guard(iommu->lock);
		if (!iommu->need_sync && !atomic_read(&iommu->waits_in_flight))
			return 0;
	}
	volatile u64 sem = 0;
	const struct iommu_cmd cmd = completion_wait_for(&sem);
	if (const int ret = queue_command(iommu, cmd, false, true))
		return ret;
	const int ret = wait_on_sem(&sem);
	atomic_dec(&iommu->waits_in_flight);
	return ret;
}

int iommu_flush_dte(struct amd_iommu *iommu, u16 devid)
{
	struct iommu_cmd cmd = build_inv_dte(devid);
	return iommu_queue_command(iommu, &cmd);
}

int iommu_flush_irt(struct amd_iommu *iommu, u16 devid)
{
	struct iommu_cmd cmd = build_inv_irt(devid);
	return iommu_queue_command(iommu, &cmd);
}

void iommu_flush_all_caches(struct amd_iommu *iommu)
{
	if (iommu_feature(iommu, FEATURE_IA)) {
		iommu_flush_all(iommu);
		return;
	}
	iommu_flush_dte_all(iommu);
	iommu_flush_irt_all(iommu);
	iommu_flush_tlb_all(iommu);
}

// After a device-table change the device's whole IOTLB is stale, so
// every page goes.
int device_flush_dte(struct iommu_dev_data *dev_data)
{
	struct amd_iommu *iommu = iommu_of(dev_data->devid);
	if (!iommu)
		return -ENODEV;
	const int ret = iommu_flush_dte(iommu, dev_data->devid);
	if (ret)
		return ret;
	if (dev_data->ats.enabled)
		return device_flush_iotlb(dev_data, 0, ~0UL);
	return 0;
}

// Caller holds the domain's lock, which keeps its device list.
void __domain_flush_pages(struct protection_domain *domain, u64 address, size_t size, int pde)
{
	struct iommu_cmd cmd = build_inv_iommu_pages(address, size, domain->id, pde);
	int ret = 0;
	for (int i = 0; i < amd_iommus_present; i++) {
		if (!domain->dev_iommu[i])
			continue;
		ret |= iommu_queue_command(amd_iommus[i], &cmd);
	}
	struct iommu_dev_data *dev_data;
	list_for_each_entry(dev_data, &domain->dev_list, list) {
		if (!dev_data->ats.enabled)
			continue;
		ret |= device_flush_iotlb(dev_data, address, size);
	}
	WARN_ON(ret);
}

void domain_flush_tlb_pde(struct protection_domain *domain)
{
	__domain_flush_pages(domain, 0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, 1);
}

void domain_flush_complete(struct protection_domain *domain)
{
	for (int i = 0; i < amd_iommus_present; i++) {
		if (!domain->dev_iommu[i])
			continue;
		iommu_completion_wait(amd_iommus[i]);
	}
}

int __flush_pasid(struct protection_domain *domain, int pasid, u64 address, bool size)
{
	if (!(domain->flags & PD_IOMMUV2_MASK))
		return -EINVAL;
	struct iommu_cmd cmd = build_inv_iommu_pasid(domain->id, pasid, address, size);
	for (int i = 0; i < amd_iommus_present; i++) {
		if (!domain->dev_iommu[i])
			continue;
		if (const int ret = iommu_queue_command(amd_iommus[i], &cmd))
			return ret;
	}
	domain_flush_complete(domain);

	struct iommu_dev_data *dev_data;
	list_for_each_entry(dev_data, &domain->dev_list, list) {
		// A guest-translation domain holds only devices with ATS on.
		if (WARN_ON(!dev_data->ats.enabled))
			continue;
		struct amd_iommu *iommu = iommu_of(dev_data->devid);
		if (!iommu)
			continue;
		cmd = build_inv_iotlb_pasid(dev_data->devid, pasid, dev_data->ats.qdep, address, size);
		if (const int ret = iommu_queue_command(iommu, &cmd))
			return ret;
	}
	domain_flush_complete(domain);
	return 0;
}

int amd_iommu_complete_ppr(struct pci_dev *pdev, int pasid, int status, int tag)
{
	const u16 devid = static_cast<u16>((pdev->bus->number << 8) | pdev->devfn);
	struct amd_iommu *iommu = iommu_of(devid);
	if (!iommu)
		return -ENODEV;
	struct iommu_dev_data *dev_data = find_dev_data(devid);
	if (!dev_data)
		return -ENOMEM;
	struct iommu_cmd cmd = build_complete_ppr(devid, pasid, status, tag, dev_data->pri_tlp);
	return iommu_queue_command(iommu, &cmd);
}

int amd_iommu_register_ppr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&ppr_notifier, nb);
}

int amd_iommu_unregister_ppr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&ppr_notifier, nb);
}

irqreturn_t amd_iommu_int_handler(int, void *) { return IRQ_WAKE_THREAD; }

irqreturn_t amd_iommu_int_thread(int, void *data)
{
	auto *iommu = static_cast<struct amd_iommu *>(data);
	u32 status = iommu_readl(iommu, MMIO_STATUS_OFFSET);
	while (status & (MMIO_STATUS_EVT_INT_MASK | MMIO_STATUS_PPR_INT_MASK)) {
		iommu_writel(iommu, MMIO_STATUS_OFFSET, MMIO_STATUS_EVT_INT_MASK | MMIO_STATUS_PPR_INT_MASK);
		if (status & MMIO_STATUS_EVT_INT_MASK)
			iommu_poll_events(iommu);
		if (status & MMIO_STATUS_PPR_INT_MASK)
			iommu_poll_ppr_log(iommu);
		status = iommu_readl(iommu, MMIO_STATUS_OFFSET);
	}
	return IRQ_HANDLED;
}

} // extern "C"

EXPORT_SYMBOL(amd_iommu_complete_ppr);
EXPORT_SYMBOL(amd_iommu_register_ppr_notifier);
EXPORT_SYMBOL(amd_iommu_unregister_ppr_notifier);

