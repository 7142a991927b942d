// The sysfs files of every PnP device: "id", "options" and "resources",
// the last of which also takes the commands that disable, activate,
// configure, re-read or set the device's resources.
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "base.h"

namespace {

using pnp_rules::pnp_info_buffer;

constexpr unsigned long PNP_INFO_PAGE = 4096;

__printf(2, 3) void pnp_printf(pnp_info_buffer *buffer, const char *fmt, ...)
{
	if (buffer->stop || buffer->error)
		return;
	va_list args;
	va_start(args, fmt);
	const int res = vsnprintf(buffer->curr, buffer->len - buffer->size, fmt, args);
	va_end(args);
	if (res < 0) {
		buffer->error = res;
		return;
	}
	if (!pnp_rules::info_take(*buffer, static_cast<unsigned long>(res)))
		buffer->curr[0] = '\0';
}

// The accumulator over sysfs's page, allocated for one read.
class InfoBuffer {
public:
	explicit InfoBuffer(char *page)
		: info_(static_cast<pnp_info_buffer *>(kzalloc(sizeof(pnp_info_buffer), GFP_KERNEL)))
	{
		if (info_) {
			info_->buffer = info_->curr = page;
			info_->len = PNP_INFO_PAGE;
		}
	}
	~InfoBuffer() { kfree(info_); }
	InfoBuffer(const InfoBuffer &) = delete;
	InfoBuffer &operator=(const InfoBuffer &) = delete;
	pnp_info_buffer *get() const { return info_; }
	ssize_t result() const { return static_cast<ssize_t>(info_->size); }

private:
	pnp_info_buffer *info_;
};

void pnp_print_port(pnp_info_buffer *buffer, const char *space, const struct pnp_port *port)
{
	pnp_printf(buffer, "%sport %#llx-%#llx, align %#llx, size %#llx, %i-bit address decoding\n", space,
		   static_cast<unsigned long long>(port->min), static_cast<unsigned long long>(port->max),
		   static_cast<unsigned long long>(port->align ? port->align - 1 : 0),
		   static_cast<unsigned long long>(port->size), port->flags & PNP_PORT_16BIT ? 16 : 10);
}

void pnp_print_irq(pnp_info_buffer *buffer, const char *space, const struct pnp_irq *irq)
{
	char list[1024];
	pnp_rules::irq_list_text(irq->map.bits, list, sizeof(list));
	pnp_printf(buffer, "%sirq %s", space, list);
	if (irq->flags & PNP_IRQ_HIGHEDGE)
		pnp_printf(buffer, " High-Edge");
	if (irq->flags & PNP_IRQ_LOWEDGE)
		pnp_printf(buffer, " Low-Edge");
	if (irq->flags & PNP_IRQ_HIGHLEVEL)
		pnp_printf(buffer, " High-Level");
	if (irq->flags & PNP_IRQ_LOWLEVEL)
		pnp_printf(buffer, " Low-Level");
	if (irq->flags & PNP_IRQ_OPTIONAL)
		pnp_printf(buffer, " (optional)");
	pnp_printf(buffer, "\n");
}

void pnp_print_dma(pnp_info_buffer *buffer, const char *space, const struct pnp_dma *dma)
{
	char list[24];
	pnp_rules::dma_list_text(dma->map, list, sizeof(list));
	const char *width;
	switch (dma->flags & PNP_DMA_TYPE_MASK) {
	case 0:
		width = "8-bit";
		break;
	case 1:
		width = "8-bit&16-bit";
		break;
	default:
		width = "16-bit";
		break;
	}
	pnp_printf(buffer, "%sdma %s %s", space, list, width);
	if (dma->flags & PNP_DMA_MASTER)
		pnp_printf(buffer, " master");
	if (dma->flags & PNP_DMA_BYTE)
		pnp_printf(buffer, " byte-count");
	if (dma->flags & PNP_DMA_WORD)
		pnp_printf(buffer, " word-count");
	const char *speed;
	switch (dma->flags & PNP_DMA_SPEED_MASK) {
	case 0x40:
		speed = "type-A";
		break;
	case 0x80:
		speed = "type-B";
		break;
	case 0xc0:
		speed = "type-F";
		break;
	default:
		speed = "compatible";
		break;
	}
	pnp_printf(buffer, " %s\n", speed);
}

void pnp_print_mem(pnp_info_buffer *buffer, const char *space, const struct pnp_mem *mem)
{
	pnp_printf(buffer, "%sMemory %#llx-%#llx, align %#llx, size %#llx", space,
		   static_cast<unsigned long long>(mem->min), static_cast<unsigned long long>(mem->max),
		   static_cast<unsigned long long>(mem->align), static_cast<unsigned long long>(mem->size));
	if (mem->flags & PNP_MEM_WRITEABLE)
		pnp_printf(buffer, ", writeable");
	if (mem->flags & PNP_MEM_CACHEABLE)
		pnp_printf(buffer, ", cacheable");
	if (mem->flags & PNP_MEM_RANGELENGTH)
		pnp_printf(buffer, ", range-length");
	if (mem->flags & PNP_MEM_SHADOWABLE)
		pnp_printf(buffer, ", shadowable");
	if (mem->flags & PNP_MEM_EXPANSIONROM)
		pnp_printf(buffer, ", expansion ROM");
	const char *width;
	switch (mem->flags & PNP_MEM_TYPE_MASK) {
	case 0x00:
		width = "8-bit";
		break;
	case 0x08:
		width = "16-bit";
		break;
	case 0x10:
		width = "8-bit&16-bit";
		break;
	default:
		width = "32-bit";
		break;
	}
	pnp_printf(buffer, ", %s\n", width);
}

void pnp_print_option(pnp_info_buffer *buffer, const char *space, struct pnp_option *option)
{
	switch (option->type) {
	case RESF_IO:
		pnp_print_port(buffer, space, &option->u.port);
		break;
	case RESF_MEM:
		pnp_print_mem(buffer, space, &option->u.mem);
		break;
	case RESF_IRQ:
		pnp_print_irq(buffer, space, &option->u.irq);
		break;
	case RESF_DMA:
		pnp_print_dma(buffer, space, &option->u.dma);
		break;
	}
}

ssize_t options_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	InfoBuffer info(buf);
	pnp_info_buffer *buffer = info.get();
	if (!buffer)
		return -ENOMEM;
	bool previous_dependent = false;
	unsigned int previous_set = 0;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		const bool dependent = pnp_rules::option_is_dependent(option->flags);
		const unsigned int set = pnp_rules::option_set(option->flags);
		if (dependent && (!previous_dependent || set != previous_set))
			pnp_printf(buffer, "Dependent: %02i - Priority %s\n", set, pnp_option_priority_name(option));
		previous_dependent = dependent;
		previous_set = set;
		pnp_print_option(buffer, dependent ? "  " : "", option);
	}
	return info.result();
}

ssize_t resources_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	if (!dev)
		return -EINVAL;
	InfoBuffer info(buf);
	pnp_info_buffer *buffer = info.get();
	if (!buffer)
		return -ENOMEM;
	// The list and the state change only under pnp_res_mutex.
	MutexGuard guard(pnp_res_mutex);
	pnp_printf(buffer, "state = %s\n", dev->active ? "active" : "disabled");
	struct pnp_resource *pnp_res;
	list_for_each_entry(pnp_res, &dev->resources, list) {
		struct resource *res = &pnp_res->res;
		pnp_printf(buffer, "%s", pnp_resource_type_name(res));
		if (res->flags & RESF_DISABLED) {
			pnp_printf(buffer, " disabled\n");
			continue;
		}
		switch (pnp_resource_type(res)) {
		case RESF_IO:
		case RESF_MEM:
		case RESF_BUS:
			pnp_printf(buffer, " %#llx-%#llx%s\n", static_cast<unsigned long long>(res->start),
				   static_cast<unsigned long long>(res->end), res->flags & RESF_WINDOW ? " window" : "");
			break;
		case RESF_IRQ:
		case RESF_DMA:
			pnp_printf(buffer, " %lld\n", static_cast<long long>(res->start));
			break;
		}
	}
	return info.result();
}

// Reads the entries of a "set" command into the emptied resource list.
void pnp_set_from_text_locked(struct pnp_dev *dev, const char *buf)
{
	lockdep_assert_held(&pnp_res_mutex);
	pnp_rules::SetEntry entry{};
	while (pnp_rules::parse_set_entry(buf, entry)) {
		switch (entry.kind) {
		case RESF_IO:
			pnp_add_io_resource(dev, entry.start, entry.end, 0);
			break;
		case RESF_MEM:
			pnp_add_mem_resource(dev, entry.start, entry.end, 0);
			break;
		case RESF_IRQ:
			pnp_add_irq_resource(dev, static_cast<int>(entry.start), 0);
			break;
		case RESF_DMA:
			pnp_add_dma_resource(dev, static_cast<int>(entry.start), 0);
			break;
		case RESF_BUS:
			pnp_add_bus_resource(dev, entry.start, entry.end);
			break;
		}
	}
}

bool pnp_attached(struct pnp_dev *dev)
{
	SpinLockGuard guard(pnp_lock);
	return dev->status != PNP_STATUS_READY;
}

// pnp_res_mutex is held from the status check through the change: a
// device is attached only under it (pnp_device_attach), so no driver
// takes the device while a command changes its resources.
ssize_t resources_store(struct device *dmdev, struct device_attribute *, const char *ubuf, size_t count)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	MutexGuard guard(pnp_res_mutex);
	if (pnp_attached(dev)) {
		dev_info(&dev->dev, "in use; can't configure\n");
		return -EBUSY;
	}
	const char *rest = nullptr;
	int retval = 0;
	switch (pnp_rules::parse_command(ubuf, &rest)) {
	case pnp_rules::Command::disable:
		retval = pnp_disable_dev_locked(dev);
		break;
	case pnp_rules::Command::activate:
		retval = pnp_activate_dev_locked(dev);
		break;
	case pnp_rules::Command::fill:
		if (!dev->active)
			retval = pnp_auto_config_dev_locked(dev);
		break;
	case pnp_rules::Command::auto_config:
		if (!dev->active) {
			pnp_init_resources(dev);
			retval = pnp_auto_config_dev_locked(dev);
		}
		break;
	case pnp_rules::Command::clear:
		if (!dev->active)
			pnp_init_resources(dev);
		break;
	case pnp_rules::Command::get:
		if (pnp_can_read(dev))
			dev->protocol->get(dev);
		break;
	case pnp_rules::Command::set:
		if (!dev->active) {
			pnp_init_resources(dev);
			pnp_set_from_text_locked(dev, rest);
		}
		break;
	case pnp_rules::Command::unknown:
		break;
	}
	return retval < 0 ? retval : static_cast<ssize_t>(count);
}

ssize_t id_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	size_t len = 0;
	for (struct pnp_id *pos = dev->id; pos; pos = pos->next)
		len += static_cast<size_t>(scnprintf(buf + len, PNP_INFO_PAGE - len, "%s\n", pos->id));
	return static_cast<ssize_t>(len);
}

struct device_attribute dev_attr_options = {{"options", 0444}, options_show, nullptr};
struct device_attribute dev_attr_resources = {{"resources", 0644}, resources_show, resources_store};
struct device_attribute dev_attr_id = {{"id", 0444}, id_show, nullptr};

struct attribute *pnp_dev_attrs[] = {&dev_attr_resources.attr, &dev_attr_options.attr, &dev_attr_id.attr, nullptr};

const struct attribute_group pnp_dev_group = {.name = nullptr, .is_visible = nullptr, .attrs = pnp_dev_attrs,
					      .bin_attrs = nullptr};

} // namespace

extern "C" {
const struct attribute_group *pnp_dev_groups[] = {&pnp_dev_group, nullptr};
}
