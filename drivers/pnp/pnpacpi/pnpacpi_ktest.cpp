// The PnP ACPI protocol against namespace nodes the tests build: which
// devices become PnP devices and with which ids and capabilities, "_CRS"
// into resources, "_PRS" into options, the "_SRS" template and its
// encoding, and "_DIS".
#include <acpi/acnamesp.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/string.h>

#include "pnpacpi.h"

namespace {

struct acpi_resource descriptor(u32 type)
{
	struct acpi_resource r;
	memset(&r, 0, sizeof(r));
	r.type = type;
	r.length = sizeof(r);
	return r;
}

struct acpi_resource irq_descriptor(u8 first, u8 second, u8 count)
{
	struct acpi_resource r = descriptor(ACPI_RESOURCE_TYPE_IRQ);
	r.data.irq.descriptor_length = 3;
	r.data.irq.triggering = ACPI_EDGE_SENSITIVE;
	r.data.irq.polarity = ACPI_ACTIVE_HIGH;
	r.data.irq.interrupt_count = count;
	r.data.irq.interrupts[0] = first;
	r.data.irq.interrupts[1] = second;
	return r;
}

struct acpi_resource dma_descriptor(u8 count, u8 channel)
{
	struct acpi_resource r = descriptor(ACPI_RESOURCE_TYPE_DMA);
	r.data.dma.type = ACPI_TYPE_A;
	r.data.dma.transfer = ACPI_TRANSFER_8_16;
	r.data.dma.bus_master = ACPI_BUS_MASTER;
	r.data.dma.channel_count = count;
	r.data.dma.channels[0] = channel;
	r.data.dma.channels[1] = 3;
	return r;
}

struct acpi_resource io_descriptor(u16 min, u16 max, u8 align, u8 len)
{
	struct acpi_resource r = descriptor(ACPI_RESOURCE_TYPE_IO);
	r.data.io.io_decode = ACPI_DECODE_16;
	r.data.io.minimum = min;
	r.data.io.maximum = max;
	r.data.io.alignment = align;
	r.data.io.address_length = len;
	return r;
}

struct acpi_resource start_dependent(u8 priority)
{
	struct acpi_resource r = descriptor(ACPI_RESOURCE_TYPE_START_DEPENDENT);
	r.data.start_dpf.compatibility_priority = priority;
	return r;
}

struct acpi_node_object named(const char *name)
{
	struct acpi_node_object o;
	memset(&o, 0, sizeof(o));
	memcpy(o.name, name, ACPI_NAME_SIZE);
	return o;
}

struct acpi_node_object template_object(const char *name, const struct acpi_resource *resources, unsigned int count)
{
	struct acpi_node_object o = named(name);
	o.type = ACPI_TYPE_BUFFER;
	o.resources = resources;
	o.resource_count = count;
	return o;
}

struct acpi_node_object method_object(const char *name, acpi_method_handler method)
{
	struct acpi_node_object o = named(name);
	o.method = method;
	return o;
}

// What the firmware's "_SRS" and "_DIS" were handed.
struct Firmware {
	int srs_calls;
	unsigned int srs_records;
	struct acpi_resource srs[4];
	int dis_calls;
	acpi_status dis_result;
} fw;

acpi_status srs_method(struct acpi_namespace_node *, const struct acpi_object_list *args, union acpi_object *)
{
	fw.srs_calls++;
	if (!args || args->count != 1 || args->pointer[0].type != ACPI_TYPE_BUFFER)
		return AE_BAD_PARAMETER;
	const auto *records = reinterpret_cast<const struct acpi_resource *>(args->pointer[0].buffer.pointer);
	const unsigned int n = args->pointer[0].buffer.length / sizeof(struct acpi_resource);
	fw.srs_records = n;
	for (unsigned int i = 0; i < n && i < 4; i++)
		fw.srs[i] = records[i];
	return AE_OK;
}

acpi_status dis_method(struct acpi_namespace_node *, const struct acpi_object_list *, union acpi_object *)
{
	fw.dis_calls++;
	return fw.dis_result;
}

void release_test_device(struct device *) {}

// \_SB_.DEV0 with the objects and ids a test gives, its ACPI device
// object as the namespace scan would make it, and the PnP device made of
// it (removed when the scope ends).
class AcpiPnpNode {
public:
	AcpiPnpNode()
	{
		fw = {};
		memset(&adev_, 0, sizeof(adev_));
		adev_.handle = &node_;
		INIT_LIST_HEAD(&adev_.children);
		INIT_LIST_HEAD(&adev_.node);
		INIT_LIST_HEAD(&adev_.physical_node_list);
		INIT_LIST_HEAD(&adev_.pnp.ids);
		mutex_init(&adev_.physical_node_lock);
		memcpy(adev_.pnp.bus_id, "DEV0", 5);
		adev_.status.present = 1;
		adev_.status.enabled = 1;
		device_initialize(&adev_.dev);
		adev_.dev.release = release_test_device;
		registered_ = !dev_set_name(&adev_.dev, "ktest-pnpacpi") && !device_add(&adev_.dev);
	}
	~AcpiPnpNode()
	{
		if (struct pnp_dev *dev = pnp()) {
			acpi_unbind_one(&dev->dev);
			pnp_remove_device(dev);
		}
		if (registered_)
			device_del(&adev_.dev);
		put_device(&adev_.dev);
	}
	AcpiPnpNode(const AcpiPnpNode &) = delete;
	AcpiPnpNode &operator=(const AcpiPnpNode &) = delete;

	void id(const char *text)
	{
		ids_[nids_].id = const_cast<char *>(text);
		list_add_tail(&ids_[nids_].list, &adev_.pnp.ids);
		nids_++;
	}
	void object(const struct acpi_node_object &o)
	{
		objects_[node_.object_count++] = o;
		node_.objects = objects_;
	}
	struct acpi_device *adev() { return &adev_; }
	// Claims the object as the namespace scan does, and adds it.
	int add()
	{
		if (!nids_)
			return -EINVAL;
		adev_.handler = acpi_scan_match_handler(ids_[0].id, nullptr);
		before_ = pnpacpi_protocol.devices.prev;
		return pnpacpi_add_device(&adev_);
	}
	// The PnP device the last add made, if any.
	struct pnp_dev *pnp()
	{
		if (!before_ || before_->next == &pnpacpi_protocol.devices)
			return nullptr;
		return list_entry(before_->next, struct pnp_dev, protocol_list);
	}
	bool registered() const { return registered_; }

private:
	struct acpi_namespace_node root_ = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node sb_ = {{'_', 'S', 'B', '_'}, &root_, nullptr, 0};
	struct acpi_node_object objects_[8];
	struct acpi_namespace_node node_ = {{'D', 'E', 'V', '0'}, &sb_, nullptr, 0};
	struct acpi_hardware_id ids_[4];
	unsigned int nids_ = 0;
	struct acpi_device adev_;
	struct list_head *before_ = nullptr;
	bool registered_ = false;
};

// The protocol is registered at start-up unless ACPI or it is off.
bool protocol_registered()
{
	struct pnp_protocol *protocol;
	list_for_each_entry(protocol, &pnp_protocols, protocol_list)
		if (protocol == &pnpacpi_protocol)
			return true;
	return false;
}

} // namespace

KTEST(pnpacpi, main_id_is_the_first_pnp_id_and_lower_case_digits_are_not_pnp_ids)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	AcpiPnpNode n;
	KT_ASSERT(n.registered());
	n.id("PNP0303");
	n.id("PNP030b");
	n.id("PNP0F13");
	const struct acpi_resource crs[] = {io_descriptor(0x60, 0x60, 1, 1), irq_descriptor(1, 0, 1)};
	n.object(template_object("_CRS", crs, 2));
	KT_ASSERT_EQ(n.add(), 0);
	struct pnp_dev *dev = n.pnp();
	KT_ASSERT(dev);
	KT_EXPECT_STREQ(dev->id->id, "PNP0303");
	KT_ASSERT(dev->id->next);
	KT_EXPECT_STREQ(dev->id->next->id, "PNP0f13");
	KT_EXPECT(!dev->id->next->next);
	KT_EXPECT_STREQ(dev->name, "DEV0");
	KT_EXPECT_EQ(dev->active, 1);
	KT_EXPECT_EQ(dev->capabilities, PNP_CAP_READ);
	KT_EXPECT(ACPI_COMPANION(&dev->dev) == n.adev());
	KT_EXPECT(dev->data == n.adev());
	struct resource *io = pnp_get_resource(dev, RESF_IO, 0);
	KT_ASSERT(io);
	KT_EXPECT_EQ(io->start, 0x60ULL);
	KT_EXPECT_EQ(io->end, 0x60ULL);
	KT_EXPECT(pnp_get_resource(dev, RESF_IRQ, 0) != nullptr);
}

KTEST(pnpacpi, devices_that_are_not_pnp_devices_are_skipped)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	const struct acpi_resource crs[] = {io_descriptor(0x60, 0x60, 1, 1)};
	struct Case {
		const char *id;
		bool crs;
		bool present;
	};
	constexpr Case cases[] = {
		{"ACPI0003", true, true}, // not on the PnP id list
		{"PNP0501", false, true}, // no "_CRS"
		{"PNP0501", true, false}, // not present
	};
	for (const Case &c : cases) {
		AcpiPnpNode n;
		KT_ASSERT(n.registered());
		n.id(c.id);
		if (c.crs)
			n.object(template_object("_CRS", crs, 1));
		n.adev()->status.present = c.present;
		KT_EXPECT_EQ(n.add(), 0);
		KT_EXPECT(n.pnp() == nullptr);
	}
}

// The devices here take an id that no driver of this kernel binds, so that
// the counts of the firmware calls are the protocol's alone.
KTEST(pnpacpi, srs_without_sta_is_configurable_but_not_writable)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	const struct acpi_resource crs[] = {io_descriptor(0x3f8, 0x3f8, 8, 8)};
	constexpr bool with_sta[] = {false, true};
	for (bool sta : with_sta) {
		AcpiPnpNode n;
		KT_ASSERT(n.registered());
		n.id("PNP0700");
		n.object(template_object("_CRS", crs, 1));
		n.object(method_object("_SRS", srs_method));
		n.object(method_object("_DIS", dis_method));
		n.adev()->flags.dynamic_status = sta;
		KT_ASSERT_EQ(n.add(), 0);
		struct pnp_dev *dev = n.pnp();
		KT_ASSERT(dev);
		const int expected = PNP_CAP_READ | PNP_CAP_CONFIGURABLE | PNP_CAP_DISABLE | (sta ? PNP_CAP_WRITE : 0);
		KT_EXPECT_EQ(dev->capabilities, expected);
	}
}

KTEST(pnpacpi, irq_descriptor_with_two_interrupts_gives_two_resources_and_drops_writable)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	AcpiPnpNode n;
	KT_ASSERT(n.registered());
	n.id("PNP0700");
	const struct acpi_resource crs[] = {irq_descriptor(3, 4, 2), dma_descriptor(0, 0), dma_descriptor(1, 255),
					    dma_descriptor(2, 1)};
	n.object(template_object("_CRS", crs, 4));
	n.object(method_object("_SRS", srs_method));
	n.adev()->flags.dynamic_status = 1;
	KT_ASSERT_EQ(n.add(), 0);
	struct pnp_dev *dev = n.pnp();
	KT_ASSERT(dev);
	KT_EXPECT(pnp_get_resource(dev, RESF_IRQ, 0) != nullptr);
	KT_EXPECT(pnp_get_resource(dev, RESF_IRQ, 1) != nullptr);
	KT_EXPECT(!pnp_get_resource(dev, RESF_IRQ, 2));
	KT_EXPECT(!(dev->capabilities & PNP_CAP_WRITE));
	// No channel, and channel 255: one disabled DMA each; a real one
	// with its flags.
	for (unsigned int i = 0; i < 2; i++) {
		struct resource *dma = pnp_get_resource(dev, RESF_DMA, i);
		KT_ASSERT(dma);
		KT_EXPECT(dma->flags & RESF_DISABLED);
	}
	struct resource *dma = pnp_get_resource(dev, RESF_DMA, 2);
	KT_ASSERT(dma);
	KT_EXPECT_EQ(dma->start, 1ULL);
	KT_EXPECT_EQ(dma->flags & 0xff, 0x40UL | 0x04 | 0x01);
}

KTEST(pnpacpi, prs_start_dependent_descriptors_open_sets_and_end_dependent_closes_them)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	AcpiPnpNode n;
	KT_ASSERT(n.registered());
	n.id("PNP0400");
	const struct acpi_resource crs[] = {io_descriptor(0x378, 0x378, 8, 8)};
	const struct acpi_resource prs[] = {
		start_dependent(ACPI_GOOD_CONFIGURATION), io_descriptor(0x378, 0x378, 8, 8),
		start_dependent(ACPI_SUB_OPTIMAL_CONFIGURATION), io_descriptor(0x278, 0x278, 8, 8),
		descriptor(ACPI_RESOURCE_TYPE_END_DEPENDENT), irq_descriptor(0, 7, 2),
	};
	n.object(template_object("_CRS", crs, 1));
	n.object(template_object("_PRS", prs, 6));
	n.object(method_object("_SRS", srs_method));
	KT_ASSERT_EQ(n.add(), 0);
	struct pnp_dev *dev = n.pnp();
	KT_ASSERT(dev);
	KT_EXPECT_EQ(dev->num_dependent_sets, 2u);
	unsigned int flags[3] = {};
	unsigned long types[3] = {};
	unsigned int i = 0;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (i < 3) {
			flags[i] = option->flags;
			types[i] = option->type;
		}
		i++;
	}
	KT_ASSERT_EQ(i, 3u);
	KT_EXPECT_EQ(flags[0], pnp_rules::dependent_option_flags(0, pnp_rules::PRIORITY_PREFERRED));
	KT_EXPECT_EQ(flags[1], pnp_rules::dependent_option_flags(1, pnp_rules::PRIORITY_FUNCTIONAL));
	KT_EXPECT_EQ(flags[2], 0u);
	KT_EXPECT_EQ(types[2], static_cast<unsigned long>(RESF_IRQ));
	// Interrupt 0 is never an option.
	option = list_last_entry(&dev->options, struct pnp_option, list);
	KT_EXPECT(!pnp_irq_mask_test(option->u.irq.map, 0));
	KT_EXPECT(pnp_irq_mask_test(option->u.irq.map, 7));
}

KTEST(pnpacpi, srs_template_fills_descriptors_beyond_the_resources_with_zero)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	AcpiPnpNode n;
	KT_ASSERT(n.registered());
	n.id("PNP0700");
	const struct acpi_resource crs[] = {io_descriptor(0x3f8, 0x3f8, 8, 8), io_descriptor(0x2f8, 0x2f8, 8, 8),
					    descriptor(ACPI_RESOURCE_TYPE_END_DEPENDENT)};
	n.object(template_object("_CRS", crs, 3));
	n.object(method_object("_SRS", srs_method));
	n.object(method_object("_DIS", dis_method));
	n.adev()->flags.dynamic_status = 1;
	KT_ASSERT_EQ(n.add(), 0);
	struct pnp_dev *dev = n.pnp();
	KT_ASSERT(dev);
	// One port resource set by hand for two I/O descriptors.
	pnp_init_resources(dev);
	KT_ASSERT(pnp_add_io_resource(dev, 0x3e8, 0x3ef, PNP_PORT_16BIT));
	KT_ASSERT_EQ(pnp_start_dev(dev), 0);
	KT_EXPECT_EQ(fw.srs_calls, 1);
	KT_ASSERT_EQ(fw.srs_records, 3u);
	KT_EXPECT_EQ(fw.srs[0].type, ACPI_RESOURCE_TYPE_IO);
	KT_EXPECT_EQ(fw.srs[0].data.io.minimum, 0x3e8);
	KT_EXPECT_EQ(fw.srs[0].data.io.maximum, 0x3ef);
	KT_EXPECT_EQ(fw.srs[0].data.io.address_length, 8);
	KT_EXPECT_EQ(fw.srs[0].data.io.io_decode, ACPI_DECODE_16);
	KT_EXPECT_EQ(fw.srs[1].type, ACPI_RESOURCE_TYPE_IO);
	KT_EXPECT_EQ(fw.srs[1].data.io.minimum, 0);
	KT_EXPECT_EQ(fw.srs[1].data.io.address_length, 0);
	KT_EXPECT_EQ(fw.srs[2].type, ACPI_RESOURCE_TYPE_END_TAG);
	// "_DIS": its failure is -ENODEV through the protocol, -EIO above.
	dev->active = 1;
	KT_EXPECT_EQ(pnp_disable_dev(dev), 0);
	KT_EXPECT_EQ(fw.dis_calls, 1);
	fw.dis_result = AE_ERROR;
	KT_EXPECT_EQ(pnpacpi_protocol.disable(dev), -ENODEV);
}

KTEST(pnpacpi, address_descriptors_cannot_be_encoded_for_srs)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	AcpiPnpNode n;
	KT_ASSERT(n.registered());
	n.id("PNP0C02");
	struct acpi_resource addr = descriptor(ACPI_RESOURCE_TYPE_ADDRESS32);
	addr.data.address32.resource_type = ACPI_MEMORY_RANGE;
	addr.data.address32.producer_consumer = ACPI_CONSUMER;
	addr.data.address32.minimum = 0xfed00000;
	addr.data.address32.maximum = 0xfed00fff;
	addr.data.address32.address_length = 0x1000;
	const struct acpi_resource crs[] = {addr};
	n.object(template_object("_CRS", crs, 1));
	n.object(method_object("_SRS", srs_method));
	n.adev()->flags.dynamic_status = 1;
	KT_ASSERT_EQ(n.add(), 0);
	struct pnp_dev *dev = n.pnp();
	KT_ASSERT(dev);
	struct resource *mem = pnp_get_resource(dev, RESF_MEM, 0);
	KT_ASSERT(mem);
	KT_EXPECT_EQ(mem->start, 0xfed00000ULL);
	KT_EXPECT_EQ(pnpacpi_protocol.set(dev), -EINVAL);
	KT_EXPECT_EQ(fw.srs_calls, 0);
}

KTEST(pnpacpi, srs_refuses_resources_the_descriptors_cannot_carry)
{
	if (!protocol_registered())
		KT_SKIP("the PnP ACPI protocol is off on this boot");
	struct Case {
		struct acpi_resource crs;
		unsigned long kind;
		resource_size_t start, end;
		int result;
	} cases[] = {
		// A legacy IRQ descriptor carries IRQs 0-15 only.
		{irq_descriptor(4, 0, 1), RESF_IRQ, 15, 15, 0},
		{irq_descriptor(4, 0, 1), RESF_IRQ, 16, 16, -EINVAL},
		{irq_descriptor(4, 0, 1), RESF_IRQ, 300, 300, -EINVAL},
		// A DMA descriptor carries channels 0-7.
		{dma_descriptor(1, 1), RESF_DMA, 7, 7, 0},
		{dma_descriptor(1, 1), RESF_DMA, 8, 8, -EINVAL},
		// An I/O descriptor: 16-bit addresses and at most 255 ports.
		{io_descriptor(0x300, 0x300, 8, 8), RESF_IO, 0x300, 0x3fe, 0},
		{io_descriptor(0x300, 0x300, 8, 8), RESF_IO, 0x300, 0x3ff, -EINVAL},
		{io_descriptor(0x300, 0x300, 8, 8), RESF_IO, 0x300, 0x100, -EINVAL},
		{io_descriptor(0x300, 0x300, 8, 8), RESF_IO, 0x10000, 0x10007, -EINVAL},
	};
	for (const Case &c : cases) {
		AcpiPnpNode n;
		KT_ASSERT(n.registered());
		n.id("PNP0700");
		n.object(template_object("_CRS", &c.crs, 1));
		n.object(method_object("_SRS", srs_method));
		n.adev()->flags.dynamic_status = 1;
		KT_ASSERT_EQ(n.add(), 0);
		struct pnp_dev *dev = n.pnp();
		KT_ASSERT(dev);
		pnp_init_resources(dev);
		struct pnp_resource *res = nullptr;
		switch (c.kind) {
		case RESF_IRQ:
			res = pnp_add_irq_resource(dev, static_cast<int>(c.start), PNP_IRQ_HIGHEDGE);
			break;
		case RESF_DMA:
			res = pnp_add_dma_resource(dev, static_cast<int>(c.start), 0);
			break;
		default:
			res = pnp_add_io_resource(dev, c.start, c.end, PNP_PORT_16BIT);
			break;
		}
		KT_ASSERT(res);
		KT_EXPECT_EQ(pnpacpi_protocol.set(dev), c.result);
		// A refused resource never reaches the firmware.
		KT_EXPECT_EQ(fw.srs_calls, c.result ? 0 : 1);
	}
}
