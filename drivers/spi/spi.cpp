// The SPI core: the bus "spi" and the class "spi_master", masters and
// their devices (from board tables and ACPI), message validation and
// submission, the per-master message queue pumped by a worker thread, and
// the chip-select and transfer sequencing for controllers that move one
// transfer at a time.
//
// Locks: board_lock guards spi_master_list and board_list; spi_add_lock
// serialises device additions (the chip-select check and set-up); a
// master's queue_lock guards its queue, cur_msg, busy and running, and is
// taken with interrupts off since messages may be submitted from any
// context; bus_lock_spinlock guards bus_lock_flag, whose holder keeps
// bus_lock_mutex for the whole locked period.
#include <acpi/acpi_bus.h>
#include <trace/events/spi.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/dma-mapping.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gpio.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spi.h>
#include <varno/spi_rules.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>

namespace {

constexpr size_t SPI_BUFSIZ = 64; // the bounce buffer of spi_write_then_read
constexpr size_t MAX_DMA_LEN_DEFAULT = 2147483647;

DEFINE_MUTEX(board_lock);   // guards spi_master_list and board_list
LIST_HEAD(spi_master_list);
LIST_HEAD(board_list);
DEFINE_MUTEX(spi_add_lock); // serialises device additions
int bus_num_counter = 32767; // under board_lock; decremented before use

DEFINE_MUTEX(spi_bounce_lock); // guards buf
u8 *buf;

struct boardinfo {
	struct list_head list; // in board_list, under board_lock
	struct spi_board_info board_info;
};


int spi_match_master_to_boardinfo(struct spi_master *master, struct spi_board_info *bi);

// --- Devices on the bus ---

void spidev_release(struct device *dev)
{
	struct spi_device *spi = to_spi_device(dev);
	if (spi->master->cleanup)
		spi->master->cleanup(spi);
	spi_master_put(spi->master);
	kfree(spi);
}

// A device with an ACPI companion shows the companion's modalias.
ssize_t modalias_show(struct device *dev, struct device_attribute *, char *out)
{
	const int len = acpi_device_modalias(dev, out, static_cast<int>(PAGE_SIZE) - 1);
	if (len != -ENODEV)
		return len;
	const struct spi_device *spi = to_spi_device(dev);
	return sprintf(out, "%s%s\n", "spi:", spi->modalias);
}
DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);

struct attribute *spi_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
struct attribute_group spi_dev_group = {.name = nullptr, .is_visible = nullptr, .attrs = spi_dev_attrs, .bin_attrs = nullptr};
const struct attribute_group *spi_dev_groups[] = {&spi_dev_group, nullptr};

const struct spi_device_id *spi_match_id(const struct spi_device_id *id, const struct spi_device *sdev)
{
	for (; id && id->name[0]; id++)
		if (strcmp(sdev->modalias, id->name) == 0)
			return id;
	return nullptr;
}

int spi_match_device(struct device *dev, struct device_driver *drv)
{
	const struct spi_device *spi = to_spi_device(dev);
	const struct spi_driver *sdrv = to_spi_driver(drv);
	if (acpi_match_device(static_cast<const struct acpi_device_id *>(drv->acpi_match_table), dev))
		return 1;
	if (sdrv->id_table)
		return spi_match_id(sdrv->id_table, spi) != nullptr;
	return strcmp(spi->modalias, drv->name) == 0;
}

int spi_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	if (int rc = acpi_device_uevent_modalias(dev, env); rc != -ENODEV)
		return rc;
	const struct spi_device *spi = to_spi_device(dev);
	return add_uevent_var(env, "MODALIAS=%s%s", "spi:", spi->modalias);
}

// Legacy sleep through the driver's own suspend and resume, when it has
// no power-management operations.
int spi_legacy_suspend(struct device *dev, pm_message_t message)
{
	struct spi_driver *drv = to_spi_driver(dev->driver);
	if (drv && drv->suspend)
		return drv->suspend(to_spi_device(dev), message);
	dev_dbg(dev, "... can't suspend\n");
	return 0;
}

int spi_legacy_resume(struct device *dev)
{
	struct spi_driver *drv = to_spi_driver(dev->driver);
	if (drv && drv->resume)
		return drv->resume(to_spi_device(dev));
	dev_dbg(dev, "... can't resume\n");
	return 0;
}

bool driver_has_pm(struct device *dev) { return dev->driver && dev->driver->pm; }

template <int (*Generic)(struct device *), int Event>
int spi_pm_sleep(struct device *dev)
{
	if (driver_has_pm(dev))
		return Generic(dev);
	return spi_legacy_suspend(dev, pm_message_t{Event});
}

template <int (*Generic)(struct device *)>
int spi_pm_wake(struct device *dev)
{
	if (driver_has_pm(dev))
		return Generic(dev);
	return spi_legacy_resume(dev);
}

constexpr int PM_EVENT_FREEZE_ = 1, PM_EVENT_SUSPEND_ = 2, PM_EVENT_HIBERNATE_ = 4;

constinit const struct dev_pm_ops spi_pm = {
	.suspend = spi_pm_sleep<pm_generic_suspend, PM_EVENT_SUSPEND_>,
	.resume = spi_pm_wake<pm_generic_resume>,
	.freeze = spi_pm_sleep<pm_generic_freeze, PM_EVENT_FREEZE_>,
	.thaw = spi_pm_wake<pm_generic_thaw>,
	.poweroff = spi_pm_sleep<pm_generic_poweroff, PM_EVENT_HIBERNATE_>,
	.restore = spi_pm_wake<pm_generic_restore>,
	.runtime_suspend = pm_generic_runtime_suspend,
	.runtime_resume = pm_generic_runtime_resume,
};

// A device with an ACPI companion is powered through its power domain
// while a driver has it (without one, attaching changes nothing).
int spi_drv_probe(struct device *dev)
{
	const struct spi_driver *sdrv = to_spi_driver(dev->driver);
	acpi_dev_pm_attach(dev, true);
	const int ret = sdrv->probe(to_spi_device(dev));
	if (ret)
		acpi_dev_pm_detach(dev, true);
	return ret;
}

int spi_drv_remove(struct device *dev)
{
	const struct spi_driver *sdrv = to_spi_driver(dev->driver);
	const int ret = sdrv->remove(to_spi_device(dev));
	acpi_dev_pm_detach(dev, true);
	return ret;
}

void spi_drv_shutdown(struct device *dev)
{
	const struct spi_driver *sdrv = to_spi_driver(dev->driver);
	sdrv->shutdown(to_spi_device(dev));
}

// --- Masters ---

// The master holds its controller's device from spi_alloc_master until
// the master itself goes.
void spi_master_release(struct device *dev)
{
	struct spi_master *master = container_of(dev, struct spi_master, dev);
	put_device(master->dev.parent);
	kfree(master);
}

struct class_ spi_master_class = {
	.name = "spi_master",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_groups = nullptr,
	.dev_kobj = nullptr,
	.dev_uevent = nullptr,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = spi_master_release,
	.suspend = nullptr,
	.resume = nullptr,
	.ns_type = nullptr,
	.namespace_ = nullptr,
	.pm = nullptr,
	.p = nullptr,
};


int spi_dev_check(struct device *dev, void *data)
{
	if (dev->bus != &spi_bus_type)
		return 0;
	struct spi_device *spi = to_spi_device(dev);
	auto *new_spi = static_cast<struct spi_device *>(data);
	if (spi != new_spi && spi->master == new_spi->master && spi->chip_select == new_spi->chip_select)
		return -EBUSY;
	return 0;
}

int unregister_child(struct device *dev, void *)
{
	device_unregister(dev);
	return 0;
}

// The chip-select line: enable XOR active-high, inverted, so an active-low
// device is selected with the line low.
void spi_set_cs(struct spi_device *spi, bool enable)
{
	const bool level = !(enable ^ ((spi->mode & SPI_CS_HIGH) != 0));
	if (gpio_number_valid(spi->cs_gpio))
		gpiod_set_raw_value(gpio_to_desc(static_cast<unsigned>(spi->cs_gpio)), level);
	else if (spi->master->set_cs)
		spi->master->set_cs(spi, level);
}

// --- Mapping for DMA ---

struct dma_map_ops *dma_ops_of(struct device *dev)
{
	return dev->archdata.dma_ops ? dev->archdata.dma_ops : dma_ops;
}

// The device the buffers are mapped for. The DMA-engine channels name
// their controller's device; this system has no DMA-engine framework yet,
// so the SPI controller's own device stands for both directions.
struct device *dma_device_of(struct spi_master *master) { return master->dev.parent; }

int spi_map_buf(struct spi_master *master, struct device *dev, struct sg_table *sgt, void *buffer, size_t len,
		enum dma_data_direction dir)
{
	const bool vmalloced = is_vmalloc_or_module_addr(buffer);
	const size_t desc_len = vmalloced ? PAGE_SIZE : master->max_dma_len;
	const size_t offset = reinterpret_cast<unsigned long>(buffer) & (desc_len - 1);
	const unsigned int sgs = vmalloced ? static_cast<unsigned int>((len + offset + desc_len - 1) / desc_len)
					   : static_cast<unsigned int>((len + desc_len - 1) / desc_len);
	if (int ret = sg_alloc_table(sgt, sgs, GFP_KERNEL))
		return ret;
	auto *p = static_cast<u8 *>(buffer);
	size_t left = len;
	struct scatterlist *sg = sgt->sgl;
	for (unsigned int i = 0; i < sgs; i++, sg = sg_next(sg)) {
		size_t min;
		if (vmalloced) {
			min = desc_len - (reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1));
			if (min > left)
				min = left;
			struct page *vm_page = vmalloc_to_page(p);
			if (!vm_page) {
				sg_free_table(sgt);
				return -ENOMEM;
			}
			sg_set_page(sg, vm_page, static_cast<unsigned int>(min),
				    static_cast<unsigned int>(reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1)));
		} else {
			min = left < desc_len ? left : desc_len;
			sg_set_buf(sg, p, static_cast<unsigned int>(min));
		}
		p += min;
		left -= min;
	}
	struct dma_map_ops *ops = dma_ops_of(dev);
	int ret = ops->map_sg ? ops->map_sg(dev, sgt->sgl, static_cast<int>(sgt->nents), dir, nullptr)
			      : static_cast<int>(sgt->nents);
	if (ret == 0)
		ret = -ENOMEM;
	if (ret < 0) {
		sg_free_table(sgt);
		return ret;
	}
	sgt->nents = static_cast<unsigned int>(ret);
	return 0;
}

void spi_unmap_buf(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir)
{
	if (sgt->orig_nents) {
		struct dma_map_ops *ops = dma_ops_of(dev);
		if (ops->unmap_sg)
			ops->unmap_sg(dev, sgt->sgl, static_cast<int>(sgt->orig_nents), dir, nullptr);
		sg_free_table(sgt);
	}
}

// Unmaps the transfers the controller moves by DMA, those before end (all
// of them when end is null).
void spi_unmap_transfers(struct spi_master *master, struct spi_message *msg, const struct spi_transfer *end)
{
	struct device *dev = dma_device_of(master);
	struct spi_transfer *xfer;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (xfer == end)
			break;
		if (!master->can_dma(master, msg->spi, xfer))
			continue;
		spi_unmap_buf(dev, &xfer->rx_sg, DMA_FROM_DEVICE);
		spi_unmap_buf(dev, &xfer->tx_sg, DMA_TO_DEVICE);
	}
}

// A failure undoes every mapping made for the message so far: the message
// is then finalised unmapped, so nothing else would release them.
int spi_map_msg_dma(struct spi_master *master, struct spi_message *msg)
{
	if (!master->can_dma)
		return 0;
	struct device *dev = dma_device_of(master);
	struct spi_transfer *xfer;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (!master->can_dma(master, msg->spi, xfer))
			continue;
		if (xfer->tx_buf) {
			if (int ret = spi_map_buf(master, dev, &xfer->tx_sg, const_cast<void *>(xfer->tx_buf), xfer->len,
						  DMA_TO_DEVICE)) {
				spi_unmap_transfers(master, msg, xfer);
				return ret;
			}
		}
		if (xfer->rx_buf) {
			if (int ret = spi_map_buf(master, dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE)) {
				spi_unmap_buf(dev, &xfer->tx_sg, DMA_TO_DEVICE);
				spi_unmap_transfers(master, msg, xfer);
				return ret;
			}
		}
	}
	master->cur_msg_mapped = true;
	return 0;
}

void spi_unmap_msg(struct spi_master *master, struct spi_message *msg)
{
	if (!master->cur_msg_mapped || !master->can_dma)
		return;
	spi_unmap_transfers(master, msg, nullptr);
	master->cur_msg_mapped = false;
}

// Gives every transfer lacking a buffer the dummy one, for controllers
// that must always transmit or receive, then maps for DMA.
int spi_map_msg(struct spi_master *master, struct spi_message *msg)
{
	if (master->flags & (SPI_MASTER_MUST_RX | SPI_MASTER_MUST_TX)) {
		size_t max_tx = 0, max_rx = 0;
		struct spi_transfer *xfer;
		list_for_each_entry(xfer, &msg->transfers, transfer_list) {
			if ((master->flags & SPI_MASTER_MUST_TX) && !xfer->tx_buf && xfer->len > max_tx)
				max_tx = xfer->len;
			if ((master->flags & SPI_MASTER_MUST_RX) && !xfer->rx_buf && xfer->len > max_rx)
				max_rx = xfer->len;
		}
		if (max_tx) {
			void *tmp = krealloc(master->dummy_tx, max_tx, gfp_t(GFP_KERNEL) | GFP_DMA);
			if (!tmp)
				return -ENOMEM;
			master->dummy_tx = tmp;
			memset(tmp, 0, max_tx);
		}
		if (max_rx) {
			void *tmp = krealloc(master->dummy_rx, max_rx, gfp_t(GFP_KERNEL) | GFP_DMA);
			if (!tmp)
				return -ENOMEM;
			master->dummy_rx = tmp;
		}
		if (max_tx || max_rx) {
			list_for_each_entry(xfer, &msg->transfers, transfer_list) {
				if (!xfer->tx_buf && max_tx)
					xfer->tx_buf = master->dummy_tx;
				if (!xfer->rx_buf && max_rx)
					xfer->rx_buf = master->dummy_rx;
			}
		}
	}
	return spi_map_msg_dma(master, msg);
}

// --- The queue ---

// The transfers of msg in order, chip select asserted: a transfer's
// negative error, or 0 when they all ran or one ended the message through
// its status (a background transfer that timed out). keep_cs is set when
// the last transfer asks for chip select to stay asserted.
int spi_run_transfers(struct spi_master *master, struct spi_message *msg, bool *keep_cs)
{
	struct spi_transfer *xfer;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		trace_spi_transfer_start(msg, xfer);
		reinit_completion(&master->xfer_completion);
		const int ret = master->transfer_one(master, msg->spi, xfer);
		if (ret < 0) {
			dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
			return ret;
		}
		if (ret > 0) {
			const unsigned long ms = spi_rules::transfer_timeout_ms(xfer->len, xfer->speed_hz);
			if (!wait_for_completion_timeout(&master->xfer_completion,
							 msecs_to_jiffies(static_cast<unsigned int>(ms)))) {
				dev_err(&msg->spi->dev, "SPI transfer timed out\n");
				msg->status = -ETIMEDOUT;
			}
		}
		trace_spi_transfer_stop(msg, xfer);
		if (msg->status != -EINPROGRESS)
			return 0;
		if (xfer->delay_usecs)
			udelay(xfer->delay_usecs);
		if (xfer->cs_change) {
			if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
				*keep_cs = true;
			} else {
				spi_set_cs(msg->spi, false);
				udelay(10);
				spi_set_cs(msg->spi, true);
			}
		}
		msg->actual_length += xfer->len;
	}
	return 0;
}

// The default transfer_one_message: chip select around the message, each
// transfer through transfer_one, waiting for background ones.
int spi_transfer_one_message(struct spi_master *master, struct spi_message *msg)
{
	bool keep_cs = false;
	spi_set_cs(msg->spi, true);
	const int ret = spi_run_transfers(master, msg, &keep_cs);
	// A failed transfer always releases chip select.
	if (ret != 0 || !keep_cs)
		spi_set_cs(msg->spi, false);
	if (msg->status == -EINPROGRESS)
		msg->status = ret;
	spi_finalize_current_message(master);
	return ret;
}

// Ends the current message with status: it was taken off the queue, so
// its submitter must hear of it.
void spi_fail_current_message(struct spi_master *master, int status)
{
	master->cur_msg->status = status;
	spi_finalize_current_message(master);
}

// The controller could not be powered or prepared: the master is not
// busy, so the next message tries again and going idle undoes nothing
// that was not done.
void spi_fail_start(struct spi_master *master, int status)
{
	{
		SpinLockIrqGuard guard(master->queue_lock);
		master->busy = false;
	}
	spi_fail_current_message(master, status);
}

void spi_pump_messages(struct kthread_work *work)
{
	struct spi_master *master = container_of(work, struct spi_master, pump_messages);
	bool was_busy;
	{
		SpinLockIrqGuard guard(master->queue_lock);
		if (list_empty(&master->queue) || !master->running) {
			if (!master->busy)
				return;
			master->busy = false;
			{
				SpinUnlockIrqScope unlocked(master->queue_lock);
				kfree(master->dummy_rx);
				master->dummy_rx = nullptr;
				kfree(master->dummy_tx);
				master->dummy_tx = nullptr;
				if (master->unprepare_transfer_hardware && master->unprepare_transfer_hardware(master))
					dev_err(&master->dev, "failed to unprepare transfer hardware\n");
				if (master->auto_runtime_pm) {
					pm_runtime_mark_last_busy(master->dev.parent);
					pm_runtime_put_autosuspend(master->dev.parent);
				}
				trace_spi_master_idle(master);
			}
			return;
		}
		if (master->cur_msg)
			return;
		master->cur_msg = list_first_entry(&master->queue, struct spi_message, queue);
		list_del_init(&master->cur_msg->queue);
		was_busy = master->busy;
		master->busy = true;
	}

	if (!was_busy && master->auto_runtime_pm) {
		const int ret = pm_runtime_get_sync(master->dev.parent);
		if (ret < 0) {
			dev_err(&master->dev, "Failed to power device: %d\n", ret);
			pm_runtime_put_noidle(master->dev.parent);
			spi_fail_start(master, ret);
			return;
		}
	}
	if (!was_busy)
		trace_spi_master_busy(master);
	if (!was_busy && master->prepare_transfer_hardware) {
		const int ret = master->prepare_transfer_hardware(master);
		if (ret) {
			dev_err(&master->dev, "failed to prepare transfer hardware\n");
			if (master->auto_runtime_pm)
				pm_runtime_put(master->dev.parent);
			spi_fail_start(master, ret);
			return;
		}
	}

	trace_spi_message_start(master->cur_msg);
	if (master->prepare_message) {
		const int ret = master->prepare_message(master, master->cur_msg);
		if (ret) {
			dev_err(&master->dev, "failed to prepare message: %d\n", ret);
			spi_fail_current_message(master, ret);
			return;
		}
		master->cur_msg_prepared = true;
	}
	if (int ret = spi_map_msg(master, master->cur_msg)) {
		spi_fail_current_message(master, ret);
		return;
	}
	if (master->transfer_one_message(master, master->cur_msg))
		dev_err(&master->dev, "failed to transfer one message from queue\n");
}

int spi_init_queue(struct spi_master *master)
{
	master->running = false;
	master->busy = false;
	init_kthread_worker(&master->kworker);
	master->kworker_task = kthread_run(kthread_worker_fn, &master->kworker, "%s", dev_name(&master->dev));
	if (IS_ERR(master->kworker_task)) {
		dev_err(&master->dev, "failed to create message pump task\n");
		return -ENOMEM;
	}
	init_kthread_work(&master->pump_messages, spi_pump_messages);
	if (master->rt) {
		dev_info(&master->dev, "will run message pump with realtime priority\n");
		const struct sched_param param = {.sched_priority = 99};
		sched_setscheduler(master->kworker_task, SCHED_FIFO, &param);
	}
	return 0;
}

int spi_start_queue(struct spi_master *master)
{
	{
		SpinLockIrqSaveGuard guard(master->queue_lock);
		if (master->running || master->busy)
			return -EBUSY;
		master->running = true;
		master->cur_msg = nullptr;
	}
	queue_kthread_work(&master->kworker, &master->pump_messages);
	return 0;
}

int spi_stop_queue(struct spi_master *master)
{
	constexpr unsigned max_tries = 500;
	SpinLockIrqSaveGuard guard(master->queue_lock);
	// The queue drains in the worker: look again every 10 ms, 5 s at most.
	for (unsigned limit = max_tries; (!list_empty(&master->queue) || master->busy) && limit--;) {
		guard.unlock();
		usleep_range(10000, 11000);
		guard.relock();
	}
	if (!list_empty(&master->queue) || master->busy) {
		dev_warn(&master->dev, "could not stop message queue\n");
		return -EBUSY;
	}
	master->running = false;
	return 0;
}

int spi_destroy_queue(struct spi_master *master)
{
	if (int ret = spi_stop_queue(master)) {
		dev_err(&master->dev, "problem destroying queue\n");
		return ret;
	}
	flush_kthread_worker(&master->kworker);
	kthread_stop(master->kworker_task);
	return 0;
}

int spi_queued_transfer(struct spi_device *spi, struct spi_message *msg)
{
	struct spi_master *master = spi->master;
	SpinLockIrqSaveGuard guard(master->queue_lock);
	if (!master->running)
		return -ESHUTDOWN;
	msg->actual_length = 0;
	msg->status = -EINPROGRESS;
	list_add_tail(&msg->queue, &master->queue);
	if (!master->busy)
		queue_kthread_work(&master->kworker, &master->pump_messages);
	return 0;
}

int spi_master_initialize_queue(struct spi_master *master)
{
	master->transfer = spi_queued_transfer;
	if (!master->transfer_one_message)
		master->transfer_one_message = spi_transfer_one_message;
	if (int ret = spi_init_queue(master)) {
		dev_err(&master->dev, "problem initializing queue\n");
		return ret;
	}
	master->queued = true;
	if (int ret = spi_start_queue(master)) {
		dev_err(&master->dev, "problem starting queue\n");
		spi_destroy_queue(master);
		return ret;
	}
	return 0;
}

// --- ACPI enumeration ---

struct AcpiSpiLookup {
	struct spi_device *spi;
};

// Takes the SPI connection and the first interrupt; every resource is
// consumed (kept off the list).
int spi_acpi_add_resource(struct acpi_resource *ares, void *data)
{
	struct spi_device *spi = static_cast<AcpiSpiLookup *>(data)->spi;
	if (ares->type == ACPI_RESOURCE_TYPE_SERIAL_BUS) {
		const acpi_resource_spi_serialbus &sb = ares->data.spi_serial_bus;
		if (sb.type == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
			spi->chip_select = static_cast<u8>(sb.device_selection);
			spi->max_speed_hz = sb.connection_speed;
			spi->mode |= spi_rules::acpi_mode(sb.clock_phase, sb.clock_polarity, sb.device_polarity);
		}
	} else if (spi->irq < 0) {
		struct resource r;
		if (acpi_dev_resource_interrupt(ares, 0, &r))
			spi->irq = static_cast<int>(r.start);
	}
	return 1;
}

// One namespace device below the master's parent; false stops the walk
// (no memory).
bool acpi_register_spi_device(struct spi_master *master, struct acpi_device *adev)
{
	if (!adev->status.present)
		return true;
	struct spi_device *spi = spi_alloc_device(master);
	if (!spi) {
		dev_err(&master->dev, "failed to allocate SPI device for %s\n", dev_name(&adev->dev));
		return false;
	}
	spi->dev.acpi_node = adev;
	spi->irq = -1;
	struct list_head resource_list;
	INIT_LIST_HEAD(&resource_list);
	AcpiSpiLookup lookup = {spi};
	const int ret = acpi_dev_get_resources(adev, &resource_list, spi_acpi_add_resource, &lookup);
	acpi_dev_free_resource_list(&resource_list);
	if (ret < 0 || !spi->max_speed_hz) {
		spi_dev_put(spi);
		return true;
	}
	// The chip's power follows the SPI device, not the controller's node.
	adev->power.flags.ignore_parent = true;
	strlcpy(spi->modalias, acpi_device_hid(adev), sizeof(spi->modalias));
	if (spi_add_device(spi)) {
		adev->power.flags.ignore_parent = false;
		dev_err(&master->dev, "failed to add SPI device %s from ACPI\n", dev_name(&adev->dev));
		spi_dev_put(spi);
	}
	return true;
}

// The ACPI devices one level below the master's parent.
void acpi_register_spi_devices(struct spi_master *master)
{
	struct acpi_device *parent = ACPI_COMPANION(master->dev.parent);
	if (!parent)
		return;
	struct acpi_device *adev;
	list_for_each_entry(adev, &parent->children, node) {
		struct acpi_device *looked_up;
		if (acpi_bus_get_device(adev->handle, &looked_up))
			continue;
		if (!acpi_register_spi_device(master, looked_up)) {
			dev_warn(&master->dev, "failed to enumerate SPI slaves\n");
			return;
		}
	}
}

int match_bus_num(struct device *dev, const void *data)
{
	return container_of(dev, struct spi_master, dev)->bus_num == *static_cast<const u16 *>(data);
}

// Called with board_lock held.
int spi_match_master_to_boardinfo(struct spi_master *master, struct spi_board_info *bi)
{
	lockdep_assert_held(&board_lock);
	if (master->bus_num != bi->bus_num)
		return 0;
	if (!spi_new_device(master, bi))
		dev_err(master->dev.parent, "can't create new device for %s\n", bi->modalias);
	return 0;
}

void devm_spi_unregister(struct device *, void *res)
{
	spi_unregister_master(*static_cast<struct spi_master **>(res));
}

// Validation of a message before it reaches the master (every submission).
int __spi_validate(struct spi_device *spi, struct spi_message *message)
{
	struct spi_master *master = spi->master;
	if (list_empty(&message->transfers))
		return -EINVAL;
	struct spi_transfer *xfer;
	if ((master->flags & SPI_MASTER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
		const unsigned flags = master->flags;
		list_for_each_entry(xfer, &message->transfers, transfer_list) {
			if (xfer->rx_buf && xfer->tx_buf)
				return -EINVAL;
			if ((flags & SPI_MASTER_NO_TX) && xfer->tx_buf)
				return -EINVAL;
			if ((flags & SPI_MASTER_NO_RX) && xfer->rx_buf)
				return -EINVAL;
		}
	}
	message->frame_length = 0;
	list_for_each_entry(xfer, &message->transfers, transfer_list) {
		message->frame_length += xfer->len;
		if (!xfer->bits_per_word)
			xfer->bits_per_word = spi->bits_per_word;
		if (!xfer->speed_hz)
			xfer->speed_hz = spi->max_speed_hz;
		if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz)
			xfer->speed_hz = master->max_speed_hz;
		if (master->bits_per_word_mask) {
			if (xfer->bits_per_word > 32)
				return -EINVAL;
			if (!xfer->bits_per_word || !(master->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word)))
				return -EINVAL;
		}
		if (xfer->len % spi_rules::word_bytes(xfer->bits_per_word))
			return -EINVAL;
		if (xfer->speed_hz && master->min_speed_hz && xfer->speed_hz < master->min_speed_hz)
			return -EINVAL;
		if (xfer->tx_buf && !xfer->tx_nbits)
			xfer->tx_nbits = SPI_NBITS_SINGLE;
		if (xfer->rx_buf && !xfer->rx_nbits)
			xfer->rx_nbits = SPI_NBITS_SINGLE;
		if (xfer->tx_buf && !spi_rules::width_allowed(xfer->tx_nbits, spi->mode, true))
			return -EINVAL;
		if (xfer->rx_buf && !spi_rules::width_allowed(xfer->rx_nbits, spi->mode, false))
			return -EINVAL;
	}
	message->status = -EINPROGRESS;
	return 0;
}

int __spi_async(struct spi_device *spi, struct spi_message *message)
{
	message->spi = spi;
	trace_spi_message_submit(message);
	return spi->master->transfer(spi, message);
}

void spi_complete(void *arg) { complete(static_cast<struct completion *>(arg)); }

template <bool BusLocked>
int __spi_sync(struct spi_device *spi, struct spi_message *message)
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct spi_master *master = spi->master;
	message->complete = spi_complete;
	message->context = &done;
	int status;
	if (BusLocked) {
		status = spi_async_locked(spi, message);
	} else {
		MutexGuard guard(master->bus_lock_mutex);
		status = spi_async_locked(spi, message);
	}
	if (status == 0) {
		wait_for_completion(&done);
		status = message->status;
	}
	message->context = nullptr;
	return status;
}

} // namespace

extern "C" {

struct bus_type spi_bus_type = {
	.name = "spi",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = spi_dev_groups,
	.drv_groups = nullptr,
	.match = spi_match_device,
	.uevent = spi_uevent,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = &spi_pm,
	.iommu_ops = nullptr,
	.p = nullptr,
};
EXPORT_SYMBOL_GPL(spi_bus_type);

int spi_register_driver(struct spi_driver *sdrv)
{
	sdrv->driver.bus = &spi_bus_type;
	if (sdrv->probe)
		sdrv->driver.probe = spi_drv_probe;
	if (sdrv->remove)
		sdrv->driver.remove = spi_drv_remove;
	if (sdrv->shutdown)
		sdrv->driver.shutdown = spi_drv_shutdown;
	return driver_register(&sdrv->driver);
}
EXPORT_SYMBOL_GPL(spi_register_driver);

const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
	const struct spi_driver *sdrv = to_spi_driver(sdev->dev.driver);
	return sdrv ? spi_match_id(sdrv->id_table, sdev) : nullptr;
}
EXPORT_SYMBOL_GPL(spi_get_device_id);

struct spi_device *spi_alloc_device(struct spi_master *master)
{
	if (!spi_master_get(master))
		return nullptr;
	auto *spi = static_cast<struct spi_device *>(kzalloc(sizeof(struct spi_device), GFP_KERNEL));
	if (!spi) {
		dev_err(&master->dev, "cannot alloc spi_device\n");
		spi_master_put(master);
		return nullptr;
	}
	spi->master = master;
	spi->dev.parent = &master->dev;
	spi->dev.bus = &spi_bus_type;
	spi->dev.release = spidev_release;
	spi->cs_gpio = SPI_CS_GPIO_NONE;
	device_initialize(&spi->dev);
	return spi;
}
EXPORT_SYMBOL_GPL(spi_alloc_device);

int spi_setup(struct spi_device *spi)
{
	const spi_rules::SetupResult checked = spi_rules::check_setup_mode(spi->mode, spi->master->mode_bits);
	switch (checked.verdict) {
	case spi_rules::SetupVerdict::dual_and_quad:
		dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
		return -EINVAL;
	case spi_rules::SetupVerdict::three_wire_multi_line:
		return -EINVAL;
	case spi_rules::SetupVerdict::unsupported:
	case spi_rules::SetupVerdict::ok:
		break;
	}
	if (checked.ignored_bits) {
		dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", checked.ignored_bits);
		spi->mode = checked.mode;
	}
	if (checked.bad_bits) {
		dev_err(&spi->dev, "setup: unsupported mode bits %x\n", checked.bad_bits);
		return -EINVAL;
	}
	if (!spi->bits_per_word)
		spi->bits_per_word = 8;
	if (!spi->max_speed_hz)
		spi->max_speed_hz = spi->master->max_speed_hz;
	int status = 0;
	if (spi->master->setup)
		status = spi->master->setup(spi);
	dev_dbg(&spi->dev, "setup mode %d, %s%s%s%s%u bits/w, %u Hz max --> %d\n",
		static_cast<int>(spi->mode & (SPI_CPOL | SPI_CPHA)), (spi->mode & SPI_CS_HIGH) ? "cs_high, " : "",
		(spi->mode & SPI_LSB_FIRST) ? "lsb, " : "", (spi->mode & SPI_3WIRE) ? "3wire, " : "",
		(spi->mode & SPI_LOOP) ? "loopback, " : "", spi->bits_per_word, spi->max_speed_hz, status);
	return status;
}
EXPORT_SYMBOL_GPL(spi_setup);

int spi_add_device(struct spi_device *spi)
{
	struct spi_master *master = spi->master;
	struct device *dev = master->dev.parent;
	if (spi->chip_select >= master->num_chipselect) {
		dev_err(dev, "cs%d >= max %d\n", spi->chip_select, master->num_chipselect);
		return -EINVAL;
	}
	if (ACPI_COMPANION(&spi->dev))
		dev_set_name(&spi->dev, "spi-%s", dev_name(&ACPI_COMPANION(&spi->dev)->dev));
	else
		dev_set_name(&spi->dev, "%s.%u", dev_name(&master->dev), spi->chip_select);

	MutexGuard guard(spi_add_lock);
	if (bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check)) {
		dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
		return -EBUSY;
	}
	if (master->cs_gpios)
		spi->cs_gpio = master->cs_gpios[spi->chip_select];
	if (int status = spi_setup(spi); status < 0) {
		dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
		return status;
	}
	if (int status = device_add(&spi->dev); status < 0) {
		dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
		return status;
	}
	dev_dbg(dev, "registered child %s\n", dev_name(&spi->dev));
	return 0;
}
EXPORT_SYMBOL_GPL(spi_add_device);

struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip)
{
	struct spi_device *proxy = spi_alloc_device(master);
	if (!proxy)
		return nullptr;
	WARN_ON(strnlen(chip->modalias, sizeof(chip->modalias)) >= sizeof(proxy->modalias));
	proxy->chip_select = static_cast<u8>(chip->chip_select);
	proxy->max_speed_hz = chip->max_speed_hz;
	proxy->mode = chip->mode;
	proxy->irq = chip->irq;
	strlcpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
	proxy->dev.platform_data = const_cast<void *>(chip->platform_data);
	proxy->controller_data = chip->controller_data;
	proxy->controller_state = nullptr;
	if (spi_add_device(proxy) < 0) {
		spi_dev_put(proxy);
		return nullptr;
	}
	return proxy;
}
EXPORT_SYMBOL_GPL(spi_new_device);

int spi_register_board_info(struct spi_board_info const *info, unsigned n)
{
	if (!n)
		return 0;
	auto *bi = static_cast<struct boardinfo *>(kzalloc(n * sizeof(struct boardinfo), GFP_KERNEL));
	if (!bi)
		return -ENOMEM;
	for (unsigned i = 0; i < n; i++, bi++, info++) {
		bi->board_info = *info;
		MutexGuard guard(board_lock);
		list_add_tail(&bi->list, &board_list);
		struct spi_master *master;
		list_for_each_entry(master, &spi_master_list, list)
			spi_match_master_to_boardinfo(master, &bi->board_info);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(spi_register_board_info);

struct spi_master *spi_alloc_master(struct device *dev, unsigned size)
{
	if (!dev)
		return nullptr;
	auto *master = static_cast<struct spi_master *>(kzalloc(sizeof(struct spi_master) + size, GFP_KERNEL));
	if (!master)
		return nullptr;
	device_initialize(&master->dev);
	master->bus_num = -1;
	master->num_chipselect = 1;
	master->dev.class_ = &spi_master_class;
	master->dev.parent = get_device(dev);
	INIT_LIST_HEAD(&master->queue);
	spin_lock_init(&master->queue_lock);
	dev_set_drvdata(&master->dev, &master[1]);
	return master;
}
EXPORT_SYMBOL_GPL(spi_alloc_master);

int spi_register_master(struct spi_master *master)
{
	struct device *dev = master->dev.parent;
	if (!dev)
		return -ENODEV;
	if (master->num_chipselect == 0)
		return -EINVAL;
	[[maybe_unused]] bool dynamic = false;
	if (master->bus_num < 0) {
		MutexGuard guard(board_lock);
		master->bus_num = static_cast<s16>(--bus_num_counter);
		dynamic = true;
	}
	spin_lock_init(&master->bus_lock_spinlock);
	mutex_init(&master->bus_lock_mutex);
	master->bus_lock_flag = false;
	init_completion(&master->xfer_completion);
	if (!master->max_dma_len)
		master->max_dma_len = MAX_DMA_LEN_DEFAULT;

	dev_set_name(&master->dev, "spi%u", static_cast<unsigned>(master->bus_num));
	if (int status = device_add(&master->dev); status < 0)
		return status;
	dev_dbg(dev, "registered master %s%s\n", dev_name(&master->dev), dynamic ? " (dynamic)" : "");

	if (master->transfer) {
		dev_info(dev, "master is unqueued, this is deprecated\n");
	} else if (int status = spi_master_initialize_queue(master)) {
		device_del(&master->dev);
		return status;
	}
	{
		MutexGuard guard(board_lock);
		list_add_tail(&master->list, &spi_master_list);
		struct boardinfo *bi;
		list_for_each_entry(bi, &board_list, list)
			spi_match_master_to_boardinfo(master, &bi->board_info);
	}
	acpi_register_spi_devices(master);
	return 0;
}
EXPORT_SYMBOL_GPL(spi_register_master);

int devm_spi_register_master(struct device *dev, struct spi_master *master)
{
	auto **ptr = static_cast<struct spi_master **>(devres_alloc(devm_spi_unregister, sizeof(struct spi_master *), GFP_KERNEL));
	if (!ptr)
		return -ENOMEM;
	const int ret = spi_register_master(master);
	if (ret) {
		devres_free(ptr);
		return ret;
	}
	*ptr = master;
	devres_add(dev, ptr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_spi_register_master);

void spi_unregister_master(struct spi_master *master)
{
	if (master->queued && spi_destroy_queue(master))
		dev_err(&master->dev, "queue remove failed\n");
	{
		MutexGuard guard(board_lock);
		list_del(&master->list);
	}
	device_for_each_child(&master->dev, nullptr, unregister_child);
	device_unregister(&master->dev);
}
EXPORT_SYMBOL_GPL(spi_unregister_master);

int spi_master_suspend(struct spi_master *master)
{
	if (!master->queued)
		return 0;
	const int ret = spi_stop_queue(master);
	if (ret)
		dev_err(&master->dev, "queue stop failed\n");
	return ret;
}
EXPORT_SYMBOL_GPL(spi_master_suspend);

int spi_master_resume(struct spi_master *master)
{
	if (!master->queued)
		return 0;
	const int ret = spi_start_queue(master);
	if (ret)
		dev_err(&master->dev, "queue restart failed\n");
	return ret;
}
EXPORT_SYMBOL_GPL(spi_master_resume);

struct spi_master *spi_busnum_to_master(u16 bus_num)
{
	struct device *dev = class_find_device(&spi_master_class, nullptr, &bus_num, match_bus_num);
	return dev ? container_of(dev, struct spi_master, dev) : nullptr;
}
EXPORT_SYMBOL_GPL(spi_busnum_to_master);

struct spi_message *spi_get_next_queued_message(struct spi_master *master)
{
	SpinLockIrqSaveGuard guard(master->queue_lock);
	return list_first_entry_or_null(&master->queue, struct spi_message, queue);
}
EXPORT_SYMBOL_GPL(spi_get_next_queued_message);

void spi_finalize_current_message(struct spi_master *master)
{
	struct spi_message *mesg;
	{
		SpinLockIrqSaveGuard guard(master->queue_lock);
		mesg = master->cur_msg;
		master->cur_msg = nullptr;
		queue_kthread_work(&master->kworker, &master->pump_messages);
	}
	spi_unmap_msg(master, mesg);
	if (master->cur_msg_prepared && master->unprepare_message) {
		if (int ret = master->unprepare_message(master, mesg))
			dev_err(&master->dev, "failed to unprepare message: %d\n", ret);
	}
	master->cur_msg_prepared = false;
	mesg->state = nullptr;
	// The message may be gone once its submitter hears of it.
	trace_spi_message_done(mesg);
	if (mesg->complete)
		mesg->complete(mesg->context);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_message);

void spi_finalize_current_transfer(struct spi_master *master)
{
	complete(&master->xfer_completion);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_transfer);

int spi_async(struct spi_device *spi, struct spi_message *message)
{
	struct spi_master *master = spi->master;
	if (int ret = __spi_validate(spi, message))
		return ret;
	SpinLockIrqSaveGuard guard(master->bus_lock_spinlock);
	if (master->bus_lock_flag)
		return -EBUSY;
	return __spi_async(spi, message);
}
EXPORT_SYMBOL_GPL(spi_async);

int spi_async_locked(struct spi_device *spi, struct spi_message *message)
{
	struct spi_master *master = spi->master;
	if (int ret = __spi_validate(spi, message))
		return ret;
	SpinLockIrqSaveGuard guard(master->bus_lock_spinlock);
	return __spi_async(spi, message);
}
EXPORT_SYMBOL_GPL(spi_async_locked);

int spi_sync(struct spi_device *spi, struct spi_message *message)
{
	return __spi_sync<false>(spi, message);
}
EXPORT_SYMBOL_GPL(spi_sync);

int spi_sync_locked(struct spi_device *spi, struct spi_message *message)
{
	return __spi_sync<true>(spi, message);
}
EXPORT_SYMBOL_GPL(spi_sync_locked);

// The mutex stays held until spi_bus_unlock: the bus lock is a lock the
// caller keeps across calls, so it cannot be a scoped guard here (callers
// in the tree take it through SpiBusLockGuard).
int spi_bus_lock(struct spi_master *master)
{
	mutex_lock(&master->bus_lock_mutex);
	SpinLockIrqSaveGuard guard(master->bus_lock_spinlock);
	master->bus_lock_flag = true;
	return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_lock);

int spi_bus_unlock(struct spi_master *master)
{
	master->bus_lock_flag = false;
	mutex_unlock(&master->bus_lock_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_unlock);

int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx)
{
	const size_t total = static_cast<size_t>(n_tx) + n_rx;
	MutexGuard bounce(spi_bounce_lock, DeferLock{});
	u8 *local_buf;
	if (total <= SPI_BUFSIZ && bounce.try_relock()) {
		local_buf = buf;
	} else {
		local_buf = static_cast<u8 *>(kmalloc(total > SPI_BUFSIZ ? total : SPI_BUFSIZ, gfp_t(GFP_KERNEL) | GFP_DMA));
		if (!local_buf)
			return -ENOMEM;
	}
	struct spi_message message;
	struct spi_transfer x[2] = {};
	spi_message_init(&message);
	if (n_tx) {
		x[0].len = n_tx;
		spi_message_add_tail(&x[0], &message);
	}
	if (n_rx) {
		x[1].len = n_rx;
		spi_message_add_tail(&x[1], &message);
	}
	memcpy(local_buf, txbuf, n_tx);
	x[0].tx_buf = local_buf;
	x[1].rx_buf = local_buf + n_tx;
	const int status = spi_sync(spi, &message);
	if (status == 0)
		memcpy(rxbuf, x[1].rx_buf, n_rx);
	if (local_buf != buf)
		kfree(local_buf);
	return status;
}
EXPORT_SYMBOL_GPL(spi_write_then_read);

} // extern "C"


static int __init spi_init(void)
{
	buf = static_cast<u8 *>(kmalloc(SPI_BUFSIZ, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (int status = bus_register(&spi_bus_type); status < 0) {
		kfree(buf);
		buf = nullptr;
		return status;
	}
	if (int status = class_register(&spi_master_class); status < 0) {
		bus_unregister(&spi_bus_type);
		kfree(buf);
		buf = nullptr;
		return status;
	}
	return 0;
}
postcore_initcall(spi_init);
