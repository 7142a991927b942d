// The IOMMU trace events (system "iommu"): devices joining and leaving
// groups, attached to and detached from domains, ranges mapped and
// unmapped, and I/O page faults. A device string is the device's name, or
// "(null)" without one. The records are seen by user space, hence the
// asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

struct device;

extern "C" {
extern struct tracepoint __tracepoint_add_device_to_group;
extern struct tracepoint __tracepoint_remove_device_from_group;
extern struct tracepoint __tracepoint_attach_device_to_domain;
extern struct tracepoint __tracepoint_detach_device_from_domain;
extern struct tracepoint __tracepoint_map;
extern struct tracepoint __tracepoint_unmap;
extern struct tracepoint __tracepoint_io_page_fault;
}

// (group number, device) "IOMMU: groupID=%d device=%s"
template <struct tracepoint &Tp>
using iommu_group_event = tracepoint_event<Tp, int, struct device *>;
inline constexpr iommu_group_event<__tracepoint_add_device_to_group> trace_add_device_to_group;
inline constexpr iommu_group_event<__tracepoint_remove_device_from_group> trace_remove_device_from_group;

// (device) "IOMMU: device=%s"
template <struct tracepoint &Tp>
using iommu_device_event = tracepoint_event<Tp, struct device *>;
inline constexpr iommu_device_event<__tracepoint_attach_device_to_domain> trace_attach_device_to_domain;
inline constexpr iommu_device_event<__tracepoint_detach_device_from_domain> trace_detach_device_from_domain;

// (iova, physical address, size); unmap passes physical address 0.
template <struct tracepoint &Tp>
using iommu_map_unmap = tracepoint_event<Tp, unsigned long, phys_addr_t, size_t>;
inline constexpr iommu_map_unmap<__tracepoint_map> trace_map;
inline constexpr iommu_map_unmap<__tracepoint_unmap> trace_unmap;

// (device, iova, fault flags)
inline constexpr tracepoint_event<__tracepoint_io_page_fault, struct device *, unsigned long, int>
	trace_io_page_fault;

// The records; strings follow the fixed part in field order.
struct iommu_group_event_record {
	struct trace_entry ent;
	int gid;
	u32 device;

	static size_t dynamic_size(int group_id, struct device *dev);
	void assign(int group_id, struct device *dev);
};
static_assert(__builtin_offsetof(iommu_group_event_record, gid) == 8);
static_assert(__builtin_offsetof(iommu_group_event_record, device) == 12);
static_assert(sizeof(iommu_group_event_record) == 16);

struct iommu_device_event_record {
	struct trace_entry ent;
	u32 device;

	static size_t dynamic_size(struct device *dev);
	void assign(struct device *dev);
};
static_assert(__builtin_offsetof(iommu_device_event_record, device) == 8);
static_assert(sizeof(iommu_device_event_record) == 12);

struct iommu_map_unmap_record {
	struct trace_entry ent;
	u64 iova;
	u64 paddr;
	int size;

	void assign(unsigned long v, phys_addr_t p, size_t s)
	{
		iova = v;
		paddr = p;
		size = static_cast<int>(s);
	}
};
static_assert(__builtin_offsetof(iommu_map_unmap_record, iova) == 8);
static_assert(__builtin_offsetof(iommu_map_unmap_record, paddr) == 16);
static_assert(__builtin_offsetof(iommu_map_unmap_record, size) == 24);
static_assert(sizeof(iommu_map_unmap_record) == 32);

struct iommu_error_record {
	struct trace_entry ent;
	u32 device;
	u32 driver;
	u64 iova;
	int flags;

	static size_t dynamic_size(struct device *dev, unsigned long iova, int flags);
	void assign(struct device *dev, unsigned long iova, int flags);
};
static_assert(__builtin_offsetof(iommu_error_record, device) == 8);
static_assert(__builtin_offsetof(iommu_error_record, driver) == 12);
static_assert(__builtin_offsetof(iommu_error_record, iova) == 16);
static_assert(__builtin_offsetof(iommu_error_record, flags) == 24);
static_assert(sizeof(iommu_error_record) == 32);
