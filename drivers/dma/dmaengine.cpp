// The DMA-engine channel framework: controllers register with their
// channels, each channel gets a sysfs device "dma%dchan%d" of class "dma";
// general clients share every public channel and find one per operation
// type through a per-CPU table kept balanced over the channels, preferring
// the processor's own node; private clients take one channel for
// themselves. Also the unmap-data pools, completion waits and the
// memory-copy helpers.
//
// dma_list_mutex guards the device list's changes, every reference count,
// the per-CPU table's contents and the channel devices' `chan` links.
// dma_issue_pending_all walks the list under RCU only, so devices enter
// and leave it with RCU list operations.
#define pr_fmt(fmt) "dmaengine: " fmt

#include "dmaengine_rules.h"

#include <acpi/acpi_bus.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <varno/acpi_dma.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmaengine.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/mempool.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constinit DEFINE_MUTEX(dma_list_mutex);
constinit DEFINE_IDR(dma_idr);
// Registered devices; changed under dma_list_mutex, read under RCU.
constinit LIST_HEAD(dma_device_list);
// General clients; under dma_list_mutex.
constinit int dmaengine_ref_count = 0;

// One slot of the per-CPU channel table.
struct dma_chan_tbl_ent {
	struct dma_chan *chan;
};

// The operation types general clients find channels for.
constinit dma_cap_mask_t dma_cap_mask_all = {};
// Per operation type, each processor's slot; slots change under
// dma_list_mutex and are read without a lock.
constinit struct dma_chan_tbl_ent *channel_table[DMA_TX_TYPE_END] = {};

constexpr unsigned int sync_wait_ms = 5000;

struct dmaengine_unmap_pool {
	struct kmem_cache *cache;
	const char *name;
	mempool_t *pool;
	size_t size;
};

constinit struct dmaengine_unmap_pool unmap_pool[dmaengine_rules::unmap_pool_count] = {
	{nullptr, "dmaengine-unmap-2", nullptr, 2},
	{nullptr, "dmaengine-unmap-16", nullptr, 16},
	{nullptr, "dmaengine-unmap-128", nullptr, 128},
	{nullptr, "dmaengine-unmap-256", nullptr, 256},
};

struct dmaengine_unmap_pool *get_unmap_pool(int nr)
{
	const int index = dmaengine_rules::unmap_pool_index(nr);
	BUG_ON(index < 0);
	return &unmap_pool[index];
}

bool is_private(const struct dma_device *device) { return dma_has_cap(DMA_PRIVATE, &device->cap_mask); }

struct module *dma_chan_to_owner(struct dma_chan *chan)
{
	struct device *dev = chan->device->dev;
	return dev && dev->driver ? dev->driver->owner : nullptr;
}

// Every general client counts on every public channel: the count is
// raised to dmaengine_ref_count, one module pin each.
void balance_ref_count_locked(struct dma_chan *chan)
{
	lockdep_assert_held(&dma_list_mutex);
	struct module *owner = dma_chan_to_owner(chan);
	while (chan->client_count < dmaengine_ref_count) {
		__module_get(owner);
		chan->client_count++;
	}
}

// Takes a reference on the channel; the first one has the driver allocate
// the channel's resources.
int dma_chan_get_locked(struct dma_chan *chan)
{
	lockdep_assert_held(&dma_list_mutex);
	struct module *owner = dma_chan_to_owner(chan);
	if (chan->client_count) {
		__module_get(owner);
		chan->client_count++;
		return 0;
	}
	if (!try_module_get(owner))
		return -ENODEV;
	chan->client_count++;
	const int ret = chan->device->device_alloc_chan_resources(chan);
	if (ret < 0) {
		chan->client_count--;
		module_put(owner);
		return ret;
	}
	if (!is_private(chan->device))
		balance_ref_count_locked(chan);
	return 0;
}

void dma_chan_put_locked(struct dma_chan *chan)
{
	lockdep_assert_held(&dma_list_mutex);
	if (!chan->client_count)
		return;
	chan->client_count--;
	module_put(dma_chan_to_owner(chan));
	if (chan->client_count == 0)
		chan->device->device_free_chan_resources(chan);
}

bool device_satisfies_mask(const struct dma_device *device, const dma_cap_mask_t *want)
{
	return dma_caps_subset(want, &device->cap_mask);
}

// Calls fn for every channel of every public device.
template <typename Fn>
void for_each_public_channel_locked(Fn fn)
{
	lockdep_assert_held(&dma_list_mutex);
	struct dma_device *device;
	list_for_each_entry(device, &dma_device_list, global_node) {
		if (is_private(device))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node)
			fn(chan);
	}
}

// Clears the table and refills it from the channels with clients of the
// public devices.
void dma_channel_rebalance_locked()
{
	lockdep_assert_held(&dma_list_mutex);
	int cpu;
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap(static_cast<enum dma_transaction_type>(cap), &dma_cap_mask_all) ||
		    !channel_table[cap])
			continue;
		for_each_possible_cpu(cpu)
			per_cpu_ptr(channel_table[cap], cpu)->chan = nullptr;
	}
	for_each_public_channel_locked([](struct dma_chan *chan) { chan->table_count = 0; });
	if (!dmaengine_ref_count)
		return;

	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		const auto type = static_cast<enum dma_transaction_type>(cap);
		if (!dma_has_cap(type, &dma_cap_mask_all) || !channel_table[cap])
			continue;
		for_each_online_cpu(cpu) {
			auto each_candidate = [type](auto visit) {
				struct dma_device *d;
				list_for_each_entry(d, &dma_device_list, global_node) {
					if (!dma_has_cap(type, &d->cap_mask) || is_private(d))
						continue;
					struct dma_chan *c;
					list_for_each_entry(c, &d->channels, device_node)
						if (c->client_count)
							visit(c, dev_to_node(d->dev), c->table_count);
				}
			};
			struct dma_chan *chan =
				dmaengine_rules::choose_channel<struct dma_chan>(cpu_to_node(cpu), each_candidate);
			if (chan)
				chan->table_count++;
			per_cpu_ptr(channel_table[cap], cpu)->chan = chan;
		}
	}
}

// The channel of the device that a private client with this mask and
// filter may take, or none.
struct dma_chan *private_candidate_locked(const dma_cap_mask_t *mask, struct dma_device *device, dma_filter_fn fn,
					  void *fn_param)
{
	lockdep_assert_held(&dma_list_mutex);
	if (!device_satisfies_mask(device, mask)) {
		pr_debug("%s: wrong capabilities\n", __func__);
		return nullptr;
	}
	struct dma_chan *chan;
	// A device's channels are either all private or all public: a public
	// device with a channel in use keeps all of them.
	if (device->chancnt > 1 && !is_private(device))
		list_for_each_entry(chan, &device->channels, device_node)
			if (chan->client_count)
				return nullptr;
	list_for_each_entry(chan, &device->channels, device_node) {
		if (chan->client_count) {
			pr_debug("%s: %s busy\n", __func__, dma_chan_name(chan));
			continue;
		}
		if (fn && !fn(chan, fn_param)) {
			pr_debug("%s: %s filter said false\n", __func__, dma_chan_name(chan));
			continue;
		}
		return chan;
	}
	return nullptr;
}

// Sysfs files of a channel device.
template <typename Show>
ssize_t show_channel(struct device *dev, char *buf, Show show)
{
	MutexGuard guard(dma_list_mutex);
	struct dma_chan *chan = container_of(dev, struct dma_chan_dev, device)->chan;
	if (!chan)
		return -ENODEV;
	return show(chan, buf);
}

// A per-CPU statistic summed over every possible processor.
template <unsigned long dma_chan_percpu::*Counter>
ssize_t percpu_sum_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_channel(dev, buf, [](struct dma_chan *chan, char *out) {
		unsigned long count = 0;
		int cpu;
		for_each_possible_cpu(cpu)
			count += per_cpu_ptr(chan->local, cpu)->*Counter;
		return static_cast<ssize_t>(sprintf(out, "%lu\n", count));
	});
}
DEVICE_ATTR(memcpy_count, 0444, percpu_sum_show<&dma_chan_percpu::memcpy_count>, nullptr);
DEVICE_ATTR(bytes_transferred, 0444, percpu_sum_show<&dma_chan_percpu::bytes_transferred>, nullptr);

ssize_t in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_channel(dev, buf, [](struct dma_chan *chan, char *out) {
		return static_cast<ssize_t>(sprintf(out, "%d\n", chan->client_count));
	});
}
DEVICE_ATTR(in_use, 0444, in_use_show, nullptr);

struct attribute *dma_dev_attrs[] = {&dev_attr_memcpy_count.attr, &dev_attr_bytes_transferred.attr,
				     &dev_attr_in_use.attr, nullptr};
struct attribute_group dma_dev_group = {
	.name = nullptr, .is_visible = nullptr, .attrs = dma_dev_attrs, .bin_attrs = nullptr};
const struct attribute_group *dma_dev_groups[] = {&dma_dev_group, nullptr};

// The last channel device of a controller returns its device id.
void chan_dev_release(struct device *dev)
{
	struct dma_chan_dev *chan_dev = container_of(dev, struct dma_chan_dev, device);
	if (atomic_dec_and_test(chan_dev->idr_ref)) {
		MutexGuard guard(dma_list_mutex);
		idr_remove(&dma_idr, chan_dev->dev_id);
		kfree(chan_dev->idr_ref);
	}
	kfree(chan_dev);
}

struct class_ dma_devclass = {
	.name = "dma",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_groups = dma_dev_groups,
	.dev_kobj = nullptr,
	.dev_uevent = nullptr,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = chan_dev_release,
	.suspend = nullptr,
	.resume = nullptr,
	.ns_type = nullptr,
	.namespace_ = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

// Every capability comes with its operation, and the operations every
// device needs are there.
bool device_operations_complete(const struct dma_device *device)
{
	const struct {
		enum dma_transaction_type cap;
		bool present;
	} needs[] = {
		{DMA_MEMCPY, device->device_prep_dma_memcpy != nullptr},
		{DMA_XOR, device->device_prep_dma_xor != nullptr},
		{DMA_XOR_VAL, device->device_prep_dma_xor_val != nullptr},
		{DMA_PQ, device->device_prep_dma_pq != nullptr},
		{DMA_PQ_VAL, device->device_prep_dma_pq_val != nullptr},
		{DMA_INTERRUPT, device->device_prep_dma_interrupt != nullptr},
		{DMA_SG, device->device_prep_dma_sg != nullptr},
		{DMA_CYCLIC, device->device_prep_dma_cyclic != nullptr},
		{DMA_SLAVE, device->device_control != nullptr},
		{DMA_INTERLEAVE, device->device_prep_interleaved_dma != nullptr},
	};
	for (const auto &need : needs)
		if (dma_has_cap(need.cap, &device->cap_mask) && !need.present)
			return false;
	return device->device_alloc_chan_resources && device->device_free_chan_resources &&
	       device->device_tx_status && device->device_issue_pending && device->dev;
}

// Undoes a registration whose channel devices exist: each is unregistered
// (the last release returns the device id) and its statistics freed.
void unregister_channel_devices(struct dma_device *device)
{
	struct dma_chan *chan;
	list_for_each_entry(chan, &device->channels, device_node) {
		if (!chan->local || !chan->dev)
			continue;
		{
			MutexGuard guard(dma_list_mutex);
			chan->dev->chan = nullptr;
		}
		device_unregister(&chan->dev->device);
		chan->dev = nullptr;
		free_percpu(chan->local);
		chan->local = nullptr;
	}
}

} // namespace

extern "C" {

int dma_async_device_register(struct dma_device *device)
{
	if (!device)
		return -ENODEV;
	BUG_ON(!device_operations_complete(device));

	const dma_cap_mask_t async_tx = {{(1UL << DMA_INTERRUPT) | (1UL << DMA_MEMCPY) | (1UL << DMA_XOR) |
					  (1UL << DMA_XOR_VAL) | (1UL << DMA_PQ) | (1UL << DMA_PQ_VAL)}};
	if (device_satisfies_mask(device, &async_tx))
		dma_cap_set(DMA_ASYNC_TX, &device->cap_mask);

	auto *idr_ref = static_cast<atomic_t *>(kmalloc(sizeof(atomic_t), GFP_KERNEL));
	if (!idr_ref)
		return -ENOMEM;
	int id;
	{
		MutexGuard guard(dma_list_mutex);
		id = idr_alloc(&dma_idr, nullptr, 0, 0, GFP_KERNEL);
	}
	if (id < 0) {
		kfree(idr_ref);
		return id;
	}
	device->dev_id = id;
	atomic_set(idr_ref, 0);

	// Until a channel device exists, a failure returns the id here; after,
	// the last channel device's release does.
	auto fail = [&](int rc) {
		if (atomic_read(idr_ref) == 0) {
			MutexGuard guard(dma_list_mutex);
			idr_remove(&dma_idr, device->dev_id);
			kfree(idr_ref);
			return rc;
		}
		unregister_channel_devices(device);
		return rc;
	};

	unsigned int chancnt = 0;
	struct dma_chan *chan;
	list_for_each_entry(chan, &device->channels, device_node) {
		chan->dev = nullptr;
		chan->local = nullptr;
	}
	list_for_each_entry(chan, &device->channels, device_node) {
		chan->local = alloc_percpu(struct dma_chan_percpu);
		if (!chan->local)
			return fail(-ENOMEM);
		auto *chan_dev = static_cast<struct dma_chan_dev *>(kzalloc(sizeof(struct dma_chan_dev), GFP_KERNEL));
		if (!chan_dev) {
			free_percpu(chan->local);
			chan->local = nullptr;
			return fail(-ENOMEM);
		}
		chan->chan_id = static_cast<int>(chancnt++);
		chan_dev->chan = chan;
		chan_dev->idr_ref = idr_ref;
		chan_dev->dev_id = device->dev_id;
		device_initialize(&chan_dev->device);
		chan_dev->device.class_ = &dma_devclass;
		chan_dev->device.parent = device->dev;
		atomic_inc(idr_ref);
		int rc = dev_set_name(&chan_dev->device, "dma%dchan%d", device->dev_id, chan->chan_id);
		if (!rc)
			rc = device_add(&chan_dev->device);
		if (rc) {
			// The release frees the record and, when this was the only
			// channel device, returns the id: nothing more to undo then.
			free_percpu(chan->local);
			chan->local = nullptr;
			const bool last = atomic_read(idr_ref) == 1;
			put_device(&chan_dev->device);
			if (last)
				return rc;
			unregister_channel_devices(device);
			return rc;
		}
		chan->dev = chan_dev;
		chan->client_count = 0;
	}
	device->chancnt = chancnt;

	{
		MutexGuard guard(dma_list_mutex);
		if (dmaengine_ref_count && !is_private(device)) {
			list_for_each_entry(chan, &device->channels, device_node) {
				// Other failures leave the channel without clients.
				if (dma_chan_get_locked(chan) == -ENODEV) {
					struct dma_chan *c;
					list_for_each_entry(c, &device->channels, device_node) {
						if (c == chan)
							break;
						while (c->client_count)
							dma_chan_put_locked(c);
					}
					guard.unlock();
					return fail(-ENODEV);
				}
			}
		}
		list_add_tail_rcu(&device->global_node, &dma_device_list);
		if (is_private(device))
			device->privatecnt++; // always private
		dma_channel_rebalance_locked();
	}
	return 0;
}
EXPORT_SYMBOL(dma_async_device_register);

void dma_async_device_unregister(struct dma_device *device)
{
	{
		MutexGuard guard(dma_list_mutex);
		list_del_rcu(&device->global_node);
		dma_channel_rebalance_locked();
	}
	// Readers of the list (dma_issue_pending_all) are done with it before
	// its channels go.
	synchronize_rcu();
	struct dma_chan *chan;
	list_for_each_entry(chan, &device->channels, device_node) {
		WARN_ONCE(chan->client_count, "%s called while %d clients hold a reference\n", __func__,
			  chan->client_count);
		{
			MutexGuard guard(dma_list_mutex);
			chan->dev->chan = nullptr;
		}
		device_unregister(&chan->dev->device);
		free_percpu(chan->local);
	}
}
EXPORT_SYMBOL(dma_async_device_unregister);

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan) { tx->chan = chan; }
EXPORT_SYMBOL(dma_async_tx_descriptor_init);

void dma_run_dependencies(struct dma_async_tx_descriptor *) {}
EXPORT_SYMBOL_GPL(dma_run_dependencies);

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags)
{
	auto *unmap = static_cast<struct dmaengine_unmap_data *>(mempool_alloc(get_unmap_pool(nr)->pool, flags));
	if (!unmap)
		return nullptr;
	memset(unmap, 0, sizeof(*unmap));
	kref_init(&unmap->kref);
	unmap->dev = dev;
	unmap->map_cnt = static_cast<u16>(nr);
	return unmap;
}
EXPORT_SYMBOL(dmaengine_get_unmap_data);

void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap)
{
	if (!unmap)
		return;
	kref_put(&unmap->kref, [](struct kref *kref) {
		auto *u = container_of(kref, struct dmaengine_unmap_data, kref);
		struct device *dev = u->dev;
		int i = 0;
		for (int end = u->to_cnt; i < end; i++)
			dma_unmap_page(dev, u->addr[i], u->len, DMA_TO_DEVICE);
		for (int end = i + u->from_cnt; i < end; i++)
			dma_unmap_page(dev, u->addr[i], u->len, DMA_FROM_DEVICE);
		for (int end = i + u->bidi_cnt; i < end; i++)
			if (u->addr[i])
				dma_unmap_page(dev, u->addr[i], u->len, DMA_BIDIRECTIONAL);
		mempool_free(u, get_unmap_pool(u->map_cnt)->pool);
	});
}
EXPORT_SYMBOL_GPL(dmaengine_unmap_put);

void dmaengine_get(void)
{
	MutexGuard guard(dma_list_mutex);
	dmaengine_ref_count++;
	struct dma_device *device, *next;
	list_for_each_entry_safe(device, next, &dma_device_list, global_node) {
		if (is_private(device))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) {
			const int err = dma_chan_get_locked(chan);
			if (err == -ENODEV) {
				// The driver's module is going away.
				list_del_rcu(&device->global_node);
				break;
			}
			if (err)
				pr_debug("%s: failed to get %s: (%d)\n", __func__, dma_chan_name(chan), err);
		}
	}
	if (dmaengine_ref_count == 1)
		dma_channel_rebalance_locked();
}
EXPORT_SYMBOL(dmaengine_get);

void dmaengine_put(void)
{
	MutexGuard guard(dma_list_mutex);
	dmaengine_ref_count--;
	BUG_ON(dmaengine_ref_count < 0);
	for_each_public_channel_locked(dma_chan_put_locked);
}
EXPORT_SYMBOL(dmaengine_put);

struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type)
{
	struct dma_chan_tbl_ent *table = channel_table[tx_type];
	if (!table)
		return nullptr;
	return __atomic_load_n(&this_cpu_ptr(table)->chan, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(dma_find_channel);

struct dma_chan *net_dma_find_channel(void)
{
	struct dma_chan *chan = dma_find_channel(DMA_MEMCPY);
	if (chan && chan->device->copy_align)
		return nullptr;
	return chan;
}
EXPORT_SYMBOL(net_dma_find_channel);

void dma_issue_pending_all(void)
{
	RcuReadGuard guard;
	struct dma_device *device;
	list_for_each_entry_rcu(device, &dma_device_list, global_node) {
		if (is_private(device))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node)
			if (__atomic_load_n(&chan->client_count, __ATOMIC_RELAXED))
				device->device_issue_pending(chan);
	}
}
EXPORT_SYMBOL(dma_issue_pending_all);

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
	struct dma_chan *chan = nullptr;
	{
		MutexGuard guard(dma_list_mutex);
		struct dma_device *device, *next;
		list_for_each_entry_safe(device, next, &dma_device_list, global_node) {
			chan = private_candidate_locked(mask, device, fn, fn_param);
			if (!chan)
				continue;
			// Found one: the device is private from now on.
			dma_cap_set(DMA_PRIVATE, &device->cap_mask);
			device->privatecnt++;
			const int err = dma_chan_get_locked(chan);
			if (!err)
				break;
			if (err == -ENODEV) {
				pr_debug("%s: %s module removed\n", __func__, dma_chan_name(chan));
				list_del_rcu(&device->global_node);
			} else {
				pr_debug("%s: failed to get %s: (%d)\n", __func__, dma_chan_name(chan), err);
			}
			if (--device->privatecnt == 0)
				dma_cap_clear(DMA_PRIVATE, &device->cap_mask);
			chan = nullptr;
		}
	}
	pr_debug("%s: %s (%s)\n", __func__, chan ? "success" : "fail", chan ? dma_chan_name(chan) : nullptr);
	return chan;
}
EXPORT_SYMBOL_GPL(__dma_request_channel);

void dma_release_channel(struct dma_chan *chan)
{
	MutexGuard guard(dma_list_mutex);
	WARN_ONCE(chan->client_count != 1, "chan reference count %d != 1\n", chan->client_count);
	dma_chan_put_locked(chan);
	struct dma_device *device = chan->device;
	if (device->privatecnt && --device->privatecnt == 0)
		dma_cap_clear(DMA_PRIVATE, &device->cap_mask);
}
EXPORT_SYMBOL_GPL(dma_release_channel);

// A slave channel counts as one private user of its device, as a private
// request does, so that releasing it leaves a private device private.
static int take_slave_channel_locked(struct dma_chan *chan)
{
	lockdep_assert_held(&dma_list_mutex);
	const int err = dma_chan_get_locked(chan);
	if (err) {
		pr_debug("%s: failed to get %s: (%d)\n", __func__, dma_chan_name(chan), err);
		return err;
	}
	dma_cap_set(DMA_PRIVATE, &chan->device->cap_mask);
	chan->device->privatecnt++;
	return 0;
}

struct dma_chan *dma_get_slave_channel(struct dma_chan *chan)
{
	MutexGuard guard(dma_list_mutex);
	if (chan->client_count)
		return nullptr;
	return take_slave_channel_locked(chan) ? nullptr : chan;
}
EXPORT_SYMBOL_GPL(dma_get_slave_channel);

struct dma_chan *dma_get_any_slave_channel(struct dma_device *device)
{
	dma_cap_mask_t mask = {};
	dma_cap_set(DMA_SLAVE, &mask);
	MutexGuard guard(dma_list_mutex);
	struct dma_chan *chan = private_candidate_locked(&mask, device, nullptr, nullptr);
	if (!chan)
		return nullptr;
	return take_slave_channel_locked(chan) ? nullptr : chan;
}
EXPORT_SYMBOL_GPL(dma_get_any_slave_channel);

// This system has no device tree: only ACPI describes slave channels.
struct dma_chan *dma_request_slave_channel_reason(struct device *dev, const char *name)
{
	struct acpi_device *adev = dev ? ACPI_COMPANION(dev) : nullptr;
	if (adev && adev->handle)
		return acpi_dma_request_slave_chan_by_name(dev, name);
	return ERR_PTR<struct dma_chan>(-ENODEV);
}
EXPORT_SYMBOL_GPL(dma_request_slave_channel_reason);

struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name)
{
	struct dma_chan *chan = dma_request_slave_channel_reason(dev, name);
	return IS_ERR(chan) ? nullptr : chan;
}
EXPORT_SYMBOL_GPL(dma_request_slave_channel);

enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie)
{
	const unsigned long timeout = jiffies + msecs_to_jiffies(sync_wait_ms);
	dma_async_issue_pending(chan);
	for (;;) {
		const enum dma_status status = dma_async_is_tx_complete(chan, cookie, nullptr, nullptr);
		if (status != DMA_IN_PROGRESS)
			return status;
		if (time_after_eq(jiffies, timeout)) {
			pr_err("%s: timeout!\n", __func__);
			return DMA_ERROR;
		}
		cpu_relax();
	}
}
EXPORT_SYMBOL(dma_sync_wait);

enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx)
{
	if (!tx)
		return DMA_COMPLETE;
	const unsigned long timeout = jiffies + msecs_to_jiffies(sync_wait_ms);
	while (__atomic_load_n(&tx->cookie, __ATOMIC_ACQUIRE) == -EBUSY) {
		if (time_after_eq(jiffies, timeout)) {
			pr_err("%s timeout waiting for descriptor submission\n", __func__);
			return DMA_ERROR;
		}
		cpu_relax();
	}
	return dma_sync_wait(tx->chan, tx->cookie);
}
EXPORT_SYMBOL_GPL(dma_wait_for_async_tx);

dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg, unsigned int dest_off,
				       struct page *src_pg, unsigned int src_off, size_t len)
{
	struct dma_device *dev = chan->device;
	struct dmaengine_unmap_data *unmap = dmaengine_get_unmap_data(dev->dev, 2, GFP_NOWAIT);
	if (!unmap)
		return -ENOMEM;
	unmap->to_cnt = 1;
	unmap->from_cnt = 1;
	unmap->addr[0] = dma_map_page(dev->dev, src_pg, src_off, len, DMA_TO_DEVICE);
	unmap->addr[1] = dma_map_page(dev->dev, dest_pg, dest_off, len, DMA_FROM_DEVICE);
	unmap->len = len;
	struct dma_async_tx_descriptor *tx =
		dev->device_prep_dma_memcpy(chan, unmap->addr[1], unmap->addr[0], len, DMA_CTRL_ACK);
	if (!tx) {
		dmaengine_unmap_put(unmap);
		return -ENOMEM;
	}
	dma_set_unmap(tx, unmap);
	const dma_cookie_t cookie = tx->tx_submit(tx);
	dmaengine_unmap_put(unmap);

	PreemptDisableGuard preempt;
	struct dma_chan_percpu *local = this_cpu_ptr(chan->local);
	local->bytes_transferred += len;
	local->memcpy_count++;
	return cookie;
}
EXPORT_SYMBOL(dma_async_memcpy_pg_to_pg);

dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src, size_t len)
{
	return dma_async_memcpy_pg_to_pg(chan, virt_to_page(dest), offset_in_page(dest), virt_to_page(src),
					 offset_in_page(src), len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_buf);

dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page, unsigned int offset,
					void *kdata, size_t len)
{
	return dma_async_memcpy_pg_to_pg(chan, page, offset, virt_to_page(kdata), offset_in_page(kdata), len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_pg);

} // extern "C"

namespace {

void destroy_unmap_pools()
{
	for (auto &p : unmap_pool) {
		if (p.pool)
			mempool_destroy(p.pool);
		p.pool = nullptr;
		if (p.cache)
			kmem_cache_destroy(p.cache);
		p.cache = nullptr;
	}
}

int __init dma_bus_init(void)
{
	for (auto &p : unmap_pool) {
		const size_t size = dmaengine_rules::unmap_object_size(static_cast<int>(p.size));
		p.cache = kmem_cache_create(p.name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (p.cache)
			p.pool = mempool_create(1, mempool_alloc_slab, mempool_free_slab, p.cache);
		if (!p.pool) {
			destroy_unmap_pools();
			return -ENOMEM;
		}
	}
	return class_register(&dma_devclass);
}
arch_initcall(dma_bus_init);

int __init dma_channel_table_init(void)
{
	dma_cap_mask_t all = {{(1UL << DMA_TX_TYPE_END) - 1}};
	dma_cap_clear(DMA_INTERRUPT, &all);
	dma_cap_clear(DMA_PRIVATE, &all);
	dma_cap_clear(DMA_SLAVE, &all);
	dma_cap_mask_all = all;
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap(static_cast<enum dma_transaction_type>(cap), &dma_cap_mask_all))
			continue;
		channel_table[cap] = alloc_percpu(struct dma_chan_tbl_ent);
		if (!channel_table[cap]) {
			pr_err("initialization failure\n");
			for (auto &table : channel_table) {
				if (table)
					free_percpu(table);
				table = nullptr;
			}
			return -ENOMEM;
		}
	}
	return 0;
}
arch_initcall(dma_channel_table_init);

} // namespace
