// The IOMMU interface: protection domains (one I/O virtual address space
// each), the groups of devices an IOMMU can isolate, and the table of
// operations through which a bus's one IOMMU driver serves them.
#pragma once

#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/types.h>

struct device;
struct bus_type;
struct iommu_domain;
struct iommu_group;

// Protection bits of a mapping.
inline constexpr int IOMMU_READ = 1 << 0;
inline constexpr int IOMMU_WRITE = 1 << 1;
inline constexpr int IOMMU_CACHE = 1 << 2; // DMA is cache coherent (snooped)

// Capabilities asked with iommu_domain_has_cap.
inline constexpr unsigned long IOMMU_CAP_CACHE_COHERENCY = 1;
inline constexpr unsigned long IOMMU_CAP_INTR_REMAP = 2;

// Fault flags handed to a domain's fault handler.
inline constexpr int IOMMU_FAULT_READ = 0x0;
inline constexpr int IOMMU_FAULT_WRITE = 0x1;

// Actions of a group's notifier chain; the data is the device.
inline constexpr unsigned long IOMMU_GROUP_NOTIFY_ADD_DEVICE = 1;
inline constexpr unsigned long IOMMU_GROUP_NOTIFY_DEL_DEVICE = 2;
inline constexpr unsigned long IOMMU_GROUP_NOTIFY_BIND_DRIVER = 3;
inline constexpr unsigned long IOMMU_GROUP_NOTIFY_BOUND_DRIVER = 4;
inline constexpr unsigned long IOMMU_GROUP_NOTIFY_UNBIND_DRIVER = 5;
inline constexpr unsigned long IOMMU_GROUP_NOTIFY_UNBOUND_DRIVER = 6;

using iommu_fault_handler_t = int (*)(struct iommu_domain *domain, struct device *dev,
				      unsigned long iova, int flags, void *token);

// The IOVAs a domain can map.
struct iommu_domain_geometry {
	dma_addr_t aperture_start; // first IOVA the domain can map
	dma_addr_t aperture_end;   // last IOVA the domain can map
	bool force_aperture;       // DMA outside the aperture is impossible
};

// Allocated zero-filled by iommu_domain_alloc; the driver fills priv and
// geometry in its domain_init.
struct iommu_domain {
	const struct iommu_ops *ops; // the bus's driver, set at allocation
	void *priv;                  // the driver's state
	iommu_fault_handler_t handler;
	void *handler_token;
	struct iommu_domain_geometry geometry;
};

enum iommu_attr {
	DOMAIN_ATTR_GEOMETRY = 0,
	DOMAIN_ATTR_PAGING = 1,
	DOMAIN_ATTR_WINDOWS = 2,
	DOMAIN_ATTR_FSL_PAMU_STASH = 3,
	DOMAIN_ATTR_FSL_PAMU_ENABLE = 4,
	DOMAIN_ATTR_FSL_PAMUV1 = 5,
	DOMAIN_ATTR_MAX = 6,
};

// One table per driver. A slot left empty is an operation the driver does
// not have; the core answers for it as each entry point says.
struct iommu_ops {
	int (*domain_init)(struct iommu_domain *domain);
	void (*domain_destroy)(struct iommu_domain *domain);
	int (*attach_dev)(struct iommu_domain *domain, struct device *dev);
	void (*detach_dev)(struct iommu_domain *domain, struct device *dev);
	// Maps one naturally aligned page of exactly size, a size of
	// pgsize_bitmap.
	int (*map)(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size,
		   int prot);
	// Bytes unmapped at iova (more than size when a larger page covered
	// it), 0 when nothing was mapped there.
	size_t (*unmap)(struct iommu_domain *domain, unsigned long iova, size_t size);
	phys_addr_t (*iova_to_phys)(struct iommu_domain *domain, dma_addr_t iova);
	int (*domain_has_cap)(struct iommu_domain *domain, unsigned long cap);
	int (*add_device)(struct device *dev);
	void (*remove_device)(struct device *dev);
	int (*device_group)(struct device *dev, unsigned int *groupid);
	int (*domain_get_attr)(struct iommu_domain *domain, enum iommu_attr attr, void *data);
	int (*domain_set_attr)(struct iommu_domain *domain, enum iommu_attr attr, void *data);
	int (*domain_window_enable)(struct iommu_domain *domain, u32 wnd_nr, phys_addr_t paddr,
				    u64 size, int prot);
	void (*domain_window_disable)(struct iommu_domain *domain, u32 wnd_nr);
	int (*domain_set_windows)(struct iommu_domain *domain, u32 w_count);
	u32 (*domain_get_windows)(struct iommu_domain *domain);
	// Bit n set: the hardware has pages of 2^n bytes. 0: no paging.
	unsigned long pgsize_bitmap;
};

// A set of devices the IOMMU cannot isolate from each other. Its life is
// the reference count of devices_kobj; kobj is released with it.
struct iommu_group {
	struct kobject kobj;         // /sys/kernel/iommu_groups/ID
	struct kobject *devices_kobj; // its "devices" child
	struct list_head devices;     // of iommu_device, in order of addition; under mutex
	struct mutex mutex;
	struct blocking_notifier_head notifier;
	void *iommu_data; // the driver's, freed by iommu_data_release
	void (*iommu_data_release)(void *iommu_data);
	char *name; // owned; NULL when unnamed
	int id;     // from iommu_group_ida
};

// One member of a group.
struct iommu_device {
	struct list_head list; // in iommu_group::devices
	struct device *dev;
	char *name; // the link's name in "devices"; owned
};

extern "C" {
// Group operations; all may sleep.
struct iommu_group *iommu_group_alloc(void);
struct iommu_group *iommu_group_get_by_id(int id);
struct iommu_group *iommu_group_get(struct device *dev);
void iommu_group_put(struct iommu_group *group);
void *iommu_group_get_iommudata(struct iommu_group *group);
void iommu_group_set_iommudata(struct iommu_group *group, void *iommu_data,
			       void (*release)(void *iommu_data));
int iommu_group_set_name(struct iommu_group *group, const char *name);
int iommu_group_add_device(struct iommu_group *group, struct device *dev);
void iommu_group_remove_device(struct device *dev);
// Runs under the group's mutex: fn must not add or remove members of it.
int iommu_group_for_each_dev(struct iommu_group *group, void *data,
			     int (*fn)(struct device *dev, void *data));
int iommu_group_register_notifier(struct iommu_group *group, struct notifier_block *nb);
int iommu_group_unregister_notifier(struct iommu_group *group, struct notifier_block *nb);
int iommu_group_id(struct iommu_group *group);

// Bus and domain operations.
int bus_set_iommu(struct bus_type *bus, const struct iommu_ops *ops);
bool iommu_present(struct bus_type *bus);
struct iommu_domain *iommu_domain_alloc(struct bus_type *bus);
void iommu_domain_free(struct iommu_domain *domain);
int iommu_attach_device(struct iommu_domain *domain, struct device *dev);
void iommu_detach_device(struct iommu_domain *domain, struct device *dev);
int iommu_attach_group(struct iommu_domain *domain, struct iommu_group *group);
void iommu_detach_group(struct iommu_domain *domain, struct iommu_group *group);
int iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot);
size_t iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size);
phys_addr_t iommu_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova);
int iommu_domain_has_cap(struct iommu_domain *domain, unsigned long cap);
int iommu_domain_get_attr(struct iommu_domain *domain, enum iommu_attr attr, void *data);
int iommu_domain_set_attr(struct iommu_domain *domain, enum iommu_attr attr, void *data);
int iommu_domain_window_enable(struct iommu_domain *domain, u32 wnd_nr, phys_addr_t paddr, u64 size,
			       int prot);
void iommu_domain_window_disable(struct iommu_domain *domain, u32 wnd_nr);
void iommu_set_fault_handler(struct iommu_domain *domain, iommu_fault_handler_t handler, void *token);
}
