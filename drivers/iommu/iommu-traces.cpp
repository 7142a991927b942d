// The IOMMU tracepoints (system "iommu"), defined once here, and the
// trace events over them.
#include <trace/events/iommu.h>
#include <varno/device.h>
#include <varno/export.h>

extern "C" {
constinit struct tracepoint __tracepoint_add_device_to_group = tracepoint_init("add_device_to_group");
constinit struct tracepoint __tracepoint_remove_device_from_group = tracepoint_init("remove_device_from_group");
constinit struct tracepoint __tracepoint_attach_device_to_domain = tracepoint_init("attach_device_to_domain");
constinit struct tracepoint __tracepoint_detach_device_from_domain = tracepoint_init("detach_device_from_domain");
constinit struct tracepoint __tracepoint_map = tracepoint_init("map");
constinit struct tracepoint __tracepoint_unmap = tracepoint_init("unmap");
constinit struct tracepoint __tracepoint_io_page_fault = tracepoint_init("io_page_fault");
}
EXPORT_SYMBOL_GPL(__tracepoint_add_device_to_group);
EXPORT_SYMBOL_GPL(__tracepoint_remove_device_from_group);
EXPORT_SYMBOL_GPL(__tracepoint_attach_device_to_domain);
EXPORT_SYMBOL_GPL(__tracepoint_detach_device_from_domain);
EXPORT_SYMBOL_GPL(__tracepoint_map);
EXPORT_SYMBOL_GPL(__tracepoint_unmap);
EXPORT_SYMBOL_GPL(__tracepoint_io_page_fault);

size_t iommu_group_event_record::dynamic_size(int, struct device *dev) { return ftrace_str_size(dev_name(dev)); }

void iommu_group_event_record::assign(int group_id, struct device *dev)
{
	gid = group_id;
	ftrace_str_packer(this, sizeof(*this)).assign(&device, dev_name(dev));
}

size_t iommu_device_event_record::dynamic_size(struct device *dev) { return ftrace_str_size(dev_name(dev)); }

void iommu_device_event_record::assign(struct device *dev)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&device, dev_name(dev));
}

size_t iommu_error_record::dynamic_size(struct device *dev, unsigned long, int)
{
	return ftrace_str_size(dev_name(dev)) + ftrace_str_size(dev_driver_string(dev));
}

void iommu_error_record::assign(struct device *dev, unsigned long v, int f)
{
	ftrace_str_packer strings(this, sizeof(*this));
	strings.assign(&device, dev_name(dev));
	strings.assign(&driver, dev_driver_string(dev));
	iova = v;
	flags = f;
}

namespace {

constexpr struct ftrace_field_desc iommu_group_event_fields[] = {
	{"int", "gid", 8, 4, 1},
	{"__data_loc char[]", "device", 12, 4, 1},
};
constexpr char print_fmt_iommu_group_event[] = "\"IOMMU: groupID=%d device=%s\", REC->gid, __get_str(device)";
constexpr const auto &iommu_group_events = ftrace_event_kind_of<"iommu", iommu_group_event_fields,
	print_fmt_iommu_group_event, iommu_group_event_record, int, struct device *>;

constexpr struct ftrace_field_desc iommu_device_event_fields[] = {
	{"__data_loc char[]", "device", 8, 4, 1},
};
constexpr char print_fmt_iommu_device_event[] = "\"IOMMU: device=%s\", __get_str(device)";
constexpr const auto &iommu_device_events = ftrace_event_kind_of<"iommu", iommu_device_event_fields,
	print_fmt_iommu_device_event, iommu_device_event_record, struct device *>;

constexpr struct ftrace_field_desc iommu_map_unmap_fields[] = {
	{"u64", "iova", 8, 8, 0},
	{"u64", "paddr", 16, 8, 0},
	{"int", "size", 24, 4, 1},
};
constexpr char print_fmt_map[] =
	"\"IOMMU: iova=0x%016llx paddr=0x%016llx size=0x%x\", REC->iova, REC->paddr, REC->size";
constexpr const auto &map_events = ftrace_event_kind_of<"iommu", iommu_map_unmap_fields, print_fmt_map,
	iommu_map_unmap_record, unsigned long, phys_addr_t, size_t>;
constexpr char print_fmt_unmap[] = "\"IOMMU: iova=0x%016llx size=0x%x\", REC->iova, REC->size";
constexpr const auto &unmap_events = ftrace_event_kind_of<"iommu", iommu_map_unmap_fields, print_fmt_unmap,
	iommu_map_unmap_record, unsigned long, phys_addr_t, size_t>;

constexpr struct ftrace_field_desc iommu_error_fields[] = {
	{"__data_loc char[]", "device", 8, 4, 1},
	{"__data_loc char[]", "driver", 12, 4, 1},
	{"u64", "iova", 16, 8, 0},
	{"int", "flags", 24, 4, 1},
};
constexpr char print_fmt_iommu_error[] =
	"\"IOMMU:%s %s iova=0x%016llx flags=0x%04x\", __get_str(driver), __get_str(device), REC->iova, REC->flags";
constexpr const auto &iommu_error_events = ftrace_event_kind_of<"iommu", iommu_error_fields,
	print_fmt_iommu_error, iommu_error_record, struct device *, unsigned long, int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<iommu_group_events, __tracepoint_add_device_to_group, __tracepoint_remove_device_from_group>,
	ftrace_builtin_events<iommu_device_events, __tracepoint_attach_device_to_domain, __tracepoint_detach_device_from_domain>,
	ftrace_builtin_events<map_events, __tracepoint_map>,
	ftrace_builtin_events<unmap_events, __tracepoint_unmap>,
	ftrace_builtin_events<iommu_error_events, __tracepoint_io_page_fault>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_add_device_to_group,
	&__tracepoint_remove_device_from_group,
	&__tracepoint_attach_device_to_domain,
	&__tracepoint_detach_device_from_domain,
	&__tracepoint_map,
	&__tracepoint_unmap,
	&__tracepoint_io_page_fault,
};
