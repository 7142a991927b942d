// The resource tree: who uses which part of the physical address space and
// of the I/O-port space.
//
// Firmware and platform code describe hardware ranges, bus code places
// device ranges inside bridge windows, and drivers claim the registers they
// drive as busy regions. Children of a node are kept in increasing address
// order, never overlapping, each inside its parent. `resource_lock` guards
// both trees.
#pragma once

#include <varno/types.h>

struct resource {
	resource_size_t start; // first address
	resource_size_t end;   // last address, inclusive
	const char *name;      // not owned by the resource
	unsigned long flags;
	struct resource *parent, *sibling, *child;
};

enum : unsigned long {
	RESF_TYPE_MASK = 0x1f00,
	RESF_IO = 0x100,
	RESF_MEM = 0x200,
	RESF_IRQ = 0x400,
	RESF_DMA = 0x800,
	RESF_BUS = 0x1000,
	RESF_PREFETCH = 0x2000,
	RESF_READONLY = 0x4000,
	RESF_CACHEABLE = 0x8000,
	RESF_SIZEALIGN = 0x40000,
	RESF_STARTALIGN = 0x80000,
	RESF_MEM_64 = 0x100000,
	RESF_WINDOW = 0x200000,
	RESF_MUXED = 0x400000,
	RESF_EXCLUSIVE = 0x8000000,
	RESF_DISABLED = 0x10000000,
	RESF_UNSET = 0x20000000,
	RESF_BUSY = 0x80000000,
};

#define IO_SPACE_LIMIT 0xffffUL

using resource_alignf = resource_size_t (*)(void *data, const struct resource *avail,
					    resource_size_t size, resource_size_t align);

// What an allocation asks for: a place inside [min, max], aligned.
struct resource_constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};

// A managed region attached to a device, released when the driver detaches.
struct region_devres {
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

struct device;

extern "C" {
extern struct resource ioport_resource;
extern struct resource iomem_resource;

// Tree building: the caller owns the records and keeps them alive while
// they are linked.
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
int request_resource(struct resource *root, struct resource *new_res);
// Narrows a free window before the allocator places a resource in it, so
// that firmware ranges are never handed out (start moved up, end down).
void arch_remove_reservations(struct resource *avail);
int release_resource(struct resource *old);
void release_child_resources(struct resource *r);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
int insert_resource(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_alignf alignf, void *alignf_data);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
			       const char *name);

// Busy regions: these allocate their own record.
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
int __check_region(struct resource *parent, resource_size_t start, resource_size_t n);
// The same, managed: released when the device's driver detaches.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n);
int release_mem_region_adjustable(struct resource *parent, resource_size_t start,
				  resource_size_t size);

// Queries on the memory tree.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);
}

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & RESF_TYPE_MASK;
}

// True when r1 holds all of r2 and both are assigned resources of one type.
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if ((r1->flags & RESF_UNSET) || (r2->flags & RESF_UNSET))
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

static inline struct resource *request_region(resource_size_t start, resource_size_t n,
					      const char *name)
{
	return __request_region(&ioport_resource, start, n, name, 0);
}
static inline struct resource *request_muxed_region(resource_size_t start, resource_size_t n,
						    const char *name)
{
	return __request_region(&ioport_resource, start, n, name, static_cast<int>(RESF_MUXED));
}
static inline struct resource *request_mem_region(resource_size_t start, resource_size_t n,
						  const char *name)
{
	return __request_region(&iomem_resource, start, n, name, 0);
}
static inline struct resource *request_mem_region_exclusive(resource_size_t start,
							    resource_size_t n, const char *name)
{
	return __request_region(&iomem_resource, start, n, name, static_cast<int>(RESF_EXCLUSIVE));
}
static inline void release_region(resource_size_t start, resource_size_t n)
{
	__release_region(&ioport_resource, start, n);
}
static inline void release_mem_region(resource_size_t start, resource_size_t n)
{
	__release_region(&iomem_resource, start, n);
}
static inline int check_region(resource_size_t start, resource_size_t n)
{
	return __check_region(&ioport_resource, start, n);
}
static inline int check_mem_region(resource_size_t start, resource_size_t n)
{
	return __check_region(&iomem_resource, start, n);
}
