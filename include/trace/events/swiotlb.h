// The software I/O TLB's trace event (system "swiotlb"): a mapping that
// bounces through the pool. Its record is seen by user space, hence the
// asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/swiotlb.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_swiotlb_bounced;
}

// (device, its bus address of the buffer, size, forced)
inline constexpr tracepoint_event<__tracepoint_swiotlb_bounced, struct device *, dma_addr_t, size_t, int>
	swiotlb_bounced_hook;

// The device's name follows the fixed part.
struct swiotlb_bounced_record {
	struct trace_entry ent;
	u32 dev_name;
	u64 dma_mask;
	dma_addr_t dev_addr;
	size_t size;
	int swiotlb_force;

	static const char *name_of(struct device *dev) { return dev && ::dev_name ? ::dev_name(dev) : nullptr; }
	static size_t dynamic_size(struct device *dev, dma_addr_t, size_t, int)
	{
		return ftrace_str_size(name_of(dev));
	}
	void assign(struct device *dev, dma_addr_t addr, size_t sz, int force)
	{
		ftrace_str_packer(this, sizeof(*this)).assign(&dev_name, name_of(dev));
		const u64 *mask = dev && dma_mask_of ? dma_mask_of(dev) : nullptr;
		dma_mask = mask ? *mask : 0;
		dev_addr = addr;
		size = sz;
		swiotlb_force = force;
	}
};
static_assert(__builtin_offsetof(swiotlb_bounced_record, dev_name) == 8);
static_assert(__builtin_offsetof(swiotlb_bounced_record, dma_mask) == 16);
static_assert(__builtin_offsetof(swiotlb_bounced_record, dev_addr) == 24);
static_assert(__builtin_offsetof(swiotlb_bounced_record, size) == 32);
static_assert(__builtin_offsetof(swiotlb_bounced_record, swiotlb_force) == 40);
static_assert(sizeof(swiotlb_bounced_record) == 48);

extern "C" struct ftrace_event_call event_swiotlb_bounced;
