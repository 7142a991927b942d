// ACPI DMA controller lookup over namespace nodes and a CSRT the test
// builds (QEMU's firmware has neither a CSRT nor FixedDMA resources):
// registration, request-line ranges from matching resource groups, the
// walk over the controllers for a peripheral's FixedDMA resource, the
// channel names, and the simple translation into a DMA-engine channel.
#include <acpi/acnamesp.h>
#include <acpi/acnamesp_ktest.h>
#include <acpi/acpi_bus.h>
#include <varno/acpi_dma.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/dmaengine.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>

#include "acpi-dma-internal.h"
#include "acpi_dma_rules.h"

namespace {

struct acpi_resource fixed_dma(u16 line, u16 channel)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_FIXED_DMA);
	r.data.fixed_dma.request_lines = line;
	r.data.fixed_dma.channels = channel;
	return r;
}

struct acpi_resource memory(u32 base)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_FIXED_MEMORY32);
	r.data.fixed_memory32.write_protect = ACPI_READ_WRITE_MEMORY;
	r.data.fixed_memory32.address = base;
	r.data.fixed_memory32.address_length = 0x1000;
	return r;
}

using acpi_ktest::crs;

// A namespace node with a resource template, its ACPI device object and a
// device whose companion it is.
struct AcpiDev {
	struct acpi_namespace_node node;
	struct acpi_node_object objs[1];
	struct acpi_device adev;
	struct device dev;

	AcpiDev(const char name[4], const struct acpi_resource *res, unsigned int count)
	{
		memset(&node, 0, sizeof(node));
		memcpy(node.name, name, ACPI_NAME_SIZE);
		objs[0] = crs(res, count);
		node.objects = objs;
		node.object_count = count ? 1 : 0;
		memset(&adev, 0, sizeof(adev));
		adev.handle = &node;
		adev.status.present = 1;
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.pnp.ids);
		INIT_LIST_HEAD(&adev.physical_node_list);
		mutex_init(&adev.physical_node_lock);
		device_initialize(&adev.dev);
		adev.dev.release = [](struct device *) {};
		dev_set_name(&adev.dev, "%.4s", name);
		acpi_attach_data(&node, acpi_bus_data_handler, &adev);
		memset(&dev, 0, sizeof(dev));
		device_initialize(&dev);
		dev.release = [](struct device *) {};
		dev_set_name(&dev, "ktest-%.4s", name);
		dev.acpi_node = &adev;
	}
	~AcpiDev()
	{
		acpi_dma_controller_free(&dev);
		acpi_detach_data(adev.handle, acpi_bus_data_handler);
		put_device(&dev);
		put_device(&adev.dev);
	}
	AcpiDev(const AcpiDev &) = delete;
	AcpiDev &operator=(const AcpiDev &) = delete;
};

// What each controller's translation was asked.
struct Asked {
	int calls = 0;
	int slave_id = -1;
	int chan_id = -1;
	struct device *dev = nullptr;
	struct dma_chan *answer = nullptr;
};

struct dma_chan *recording_xlate(struct acpi_dma_spec *spec, struct acpi_dma *adma)
{
	auto *asked = static_cast<Asked *>(adma->data);
	asked->calls++;
	asked->slave_id = spec->slave_id;
	asked->chan_id = spec->chan_id;
	asked->dev = spec->dev;
	return asked->answer;
}

// A CSRT of up to four groups, put in place of start-up's copy for the
// scope (QEMU's firmware has none).
class TestCsrt {
public:
	explicit TestCsrt(acpi_status status = AE_OK) : status_(status)
	{
		memset(bytes_, 0, sizeof(bytes_));
		memcpy(header()->signature, ACPI_SIG_CSRT, 4);
		header()->length = sizeof(struct acpi_table_header);
	}
	~TestCsrt()
	{
		if (installed_)
			acpi_dma_swap_csrt(old_, old_status_, nullptr);
	}
	TestCsrt(const TestCsrt &) = delete;
	TestCsrt &operator=(const TestCsrt &) = delete;

	void group(u16 device_id, u32 mmio, u16 base, u16 count, u32 shared_len = 28)
	{
		struct acpi_csrt_group g = {};
		g.length = sizeof(g) + sizeof(struct acpi_csrt_shared_info);
		memcpy(&g.vendor_id, "KTST", 4);
		g.device_id = device_id;
		g.revision = 1;
		g.shared_info_length = shared_len;
		struct acpi_csrt_shared_info si = {};
		si.mmio_base_low = mmio;
		si.base_request_line = base;
		si.num_handshake_signals = count;
		u8 *at = bytes_ + header()->length;
		memcpy(at, &g, sizeof(g));
		memcpy(at + sizeof(g), &si, sizeof(si));
		header()->length += g.length;
	}
	void install()
	{
		old_ = acpi_dma_swap_csrt(status_ == AE_OK ? header() : nullptr, status_, &old_status_);
		installed_ = true;
	}

private:
	struct acpi_table_header *header() { return reinterpret_cast<struct acpi_table_header *>(bytes_); }
	alignas(8) u8 bytes_[sizeof(struct acpi_table_header) + 4 * 52];
	acpi_status status_;
	const struct acpi_table_header *old_ = nullptr;
	acpi_status old_status_ = AE_NOT_FOUND;
	bool installed_ = false;
};

bool filter_takes_request_line_4(struct dma_chan *, void *param)
{
	return static_cast<struct acpi_dma_spec *>(param)->slave_id == 4;
}

} // namespace

KTEST(acpi_dma, registration_needs_a_device_described_by_acpi)
{
	Asked asked;
	AcpiDev ctrl("DMA0", nullptr, 0);
	KT_EXPECT_EQ(acpi_dma_controller_register(nullptr, recording_xlate, &asked), -EINVAL);
	KT_EXPECT_EQ(acpi_dma_controller_register(&ctrl.dev, nullptr, &asked), -EINVAL);
	struct device plain = {};
	KT_EXPECT_EQ(acpi_dma_controller_register(&plain, recording_xlate, &asked), -EINVAL);
	KT_EXPECT_EQ(acpi_dma_controller_free(nullptr), -EINVAL);
	KT_EXPECT_EQ(acpi_dma_controller_free(&ctrl.dev), -ENODEV);

	// Without a CSRT the registration succeeds and says nothing.
	const int warned = ktest_log_count("failed to get the CSRT table");
	{
		TestCsrt none(AE_NOT_FOUND);
		none.install();
		KT_EXPECT_EQ(acpi_dma_controller_register(&ctrl.dev, recording_xlate, &asked), 0);
		KT_EXPECT_EQ(ktest_log_count("failed to get the CSRT table"), warned);
		KT_EXPECT_EQ(acpi_dma_controller_free(&ctrl.dev), 0);
		KT_EXPECT_EQ(acpi_dma_controller_free(&ctrl.dev), -ENODEV);
	}
	// A table the manager could not read is reported.
	TestCsrt broken(AE_NO_MEMORY);
	broken.install();
	KT_EXPECT_EQ(acpi_dma_controller_register(&ctrl.dev, recording_xlate, &asked), 0);
	KT_EXPECT_EQ(ktest_log_count("failed to get the CSRT table"), warned + 1);
}

KTEST(acpi_dma, a_request_line_goes_to_the_controller_whose_csrt_range_holds_it)
{
	TestCsrt csrt;
	csrt.group(0x100, 0xfed00000, 0, 16);
	csrt.group(0x200, 0xfed10000, 16, 16);
	csrt.install();

	const struct acpi_resource low_res[] = {memory(0xfed00000)};
	const struct acpi_resource high_res[] = {memory(0xfed10000)};
	const struct acpi_resource periph_res[] = {fixed_dma(20, 3), fixed_dma(5, 1)};
	AcpiDev low("DMAL", low_res, 1), high("DMAH", high_res, 1), bare("DMAB", nullptr, 0);
	AcpiDev periph("SPI0", periph_res, 2);
	Asked asked_low, asked_high, asked_bare;
	static int token;
	asked_high.answer = reinterpret_cast<struct dma_chan *>(&token);
	// The controller without CSRT data comes first: asked for every
	// request, it answers none and the search goes on.
	KT_ASSERT_EQ(acpi_dma_controller_register(&bare.dev, recording_xlate, &asked_bare), 0);
	KT_ASSERT_EQ(acpi_dma_controller_register(&low.dev, recording_xlate, &asked_low), 0);
	KT_ASSERT_EQ(acpi_dma_controller_register(&high.dev, recording_xlate, &asked_high), 0);

	// Line 20 is the second controller's line 4.
	struct dma_chan *chan = acpi_dma_request_slave_chan_by_name(&periph.dev, "tx");
	KT_EXPECT(chan == reinterpret_cast<struct dma_chan *>(&token));
	KT_EXPECT_EQ(asked_bare.calls, 1);
	KT_EXPECT_EQ(asked_bare.slave_id, 20);
	KT_EXPECT_EQ(asked_low.calls, 0);
	KT_EXPECT_EQ(asked_high.calls, 1);
	KT_EXPECT_EQ(asked_high.slave_id, 4);
	KT_EXPECT_EQ(asked_high.chan_id, 3);
	KT_EXPECT(asked_high.dev == &high.dev);

	// Line 5 ("rx", index 1) is the first's: it answers none, and its
	// answer ends the search.
	KT_EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_name(&periph.dev, "rx")), -EPROBE_DEFER);
	KT_EXPECT_EQ(asked_low.calls, 1);
	KT_EXPECT_EQ(asked_low.slave_id, 5);
	KT_EXPECT_EQ(asked_high.calls, 1);

	// No third FixedDMA resource, names other than tx and rx, no ACPI
	// companion.
	KT_EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_index(&periph.dev, 2)), -ENODEV);
	KT_EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_name(&periph.dev, "tx0")), -ENODEV);
	struct device plain = {};
	KT_EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_index(&plain, 0)), -ENODEV);
	// The DMA engine asks through the companion.
	KT_EXPECT(dma_request_slave_channel(&periph.dev, "tx") == reinterpret_cast<struct dma_chan *>(&token));
}

KTEST(acpi_dma, a_malformed_resource_group_ends_the_csrt_walk)
{
	TestCsrt csrt;
	csrt.group(0x100, 0xfed20000, 0, 16, 27);
	csrt.group(0x200, 0xfed20000, 32, 8);
	csrt.install();
	const struct acpi_resource res[] = {memory(0xfed20000)};
	const struct acpi_resource periph_res[] = {fixed_dma(33, 0)};
	AcpiDev ctrl("DMAX", res, 1), periph("UAR0", periph_res, 1);
	Asked asked;
	const int before = ktest_log_count("error in parsing resource group");
	KT_ASSERT_EQ(acpi_dma_controller_register(&ctrl.dev, recording_xlate, &asked), 0);
	KT_EXPECT_EQ(ktest_log_count("error in parsing resource group"), before + 1);
	// The later group was never read: the controller has no range and is
	// asked with the line as it is.
	acpi_dma_request_slave_chan_by_index(&periph.dev, 0);
	KT_EXPECT_EQ(asked.calls, 1);
	KT_EXPECT_EQ(asked.slave_id, 33);
}

KTEST(acpi_dma, the_managed_registration_is_undone_with_the_device)
{
	AcpiDev ctrl("DMAM", nullptr, 0);
	Asked asked;
	KT_ASSERT_EQ(devm_acpi_dma_controller_register(&ctrl.dev, recording_xlate, &asked), 0);
	devm_acpi_dma_controller_free(&ctrl.dev);
	KT_EXPECT_EQ(acpi_dma_controller_free(&ctrl.dev), -ENODEV);
	// A registration that fails leaves no record behind.
	struct device plain = {};
	device_initialize(&plain);
	plain.release = [](struct device *) {};
	KT_EXPECT_EQ(devm_acpi_dma_controller_register(&plain, recording_xlate, &asked), -EINVAL);
	KT_EXPECT_EQ(devres_release_all(&plain), 0);
	put_device(&plain);
}

namespace {

int slave_alloc(struct dma_chan *) { return 0; }
void slave_free(struct dma_chan *) {}
enum dma_status slave_status(struct dma_chan *, dma_cookie_t, struct dma_tx_state *) { return DMA_COMPLETE; }
void slave_issue(struct dma_chan *) {}
int slave_control(struct dma_chan *, enum dma_ctrl_cmd, unsigned long) { return 0; }

} // namespace

KTEST(acpi_dma, the_simple_translation_asks_the_dma_engine_with_the_request)
{
	struct device *parent = root_device_register("acpi_dma_ktest");
	KT_ASSERT(!IS_ERR_OR_NULL(parent));
	struct dma_device dd = {};
	struct dma_chan chans[2] = {};
	INIT_LIST_HEAD(&dd.channels);
	dma_cap_set(DMA_SLAVE, &dd.cap_mask);
	dma_cap_set(DMA_PRIVATE, &dd.cap_mask);
	dd.dev = parent;
	dd.device_alloc_chan_resources = slave_alloc;
	dd.device_free_chan_resources = slave_free;
	dd.device_tx_status = slave_status;
	dd.device_issue_pending = slave_issue;
	dd.device_control = slave_control;
	for (auto &c : chans) {
		c.device = &dd;
		list_add_tail(&c.device_node, &dd.channels);
	}
	KT_ASSERT_EQ(dma_async_device_register(&dd), 0);

	TestCsrt csrt;
	csrt.group(0x300, 0xfed30000, 16, 16);
	csrt.install();
	const struct acpi_resource res[] = {memory(0xfed30000)};
	const struct acpi_resource periph_res[] = {fixed_dma(20, 1), fixed_dma(21, 2)};
	AcpiDev ctrl("DMAS", res, 1), periph("I2C0", periph_res, 2);
	struct acpi_dma_filter_info info = {};
	dma_cap_set(DMA_SLAVE, &info.dma_cap);
	info.filter_fn = filter_takes_request_line_4;
	KT_ASSERT_EQ(acpi_dma_controller_register(&ctrl.dev, acpi_dma_simple_xlate, &info), 0);

	struct dma_chan *chan = acpi_dma_request_slave_chan_by_index(&periph.dev, 0);
	KT_EXPECT(chan == &chans[0]);
	// Line 21 is line 5 here, which the filter refuses.
	KT_EXPECT_EQ(PTR_ERR(acpi_dma_request_slave_chan_by_index(&periph.dev, 1)), -EPROBE_DEFER);
	if (!IS_ERR(chan))
		dma_release_channel(chan);
	// Without a filter the translation gives nothing.
	struct acpi_dma_filter_info no_filter = {};
	struct acpi_dma adma = {};
	adma.data = &no_filter;
	struct acpi_dma_spec spec = {0, 4, &ctrl.dev};
	KT_EXPECT(acpi_dma_simple_xlate(&spec, &adma) == nullptr);

	KT_EXPECT_EQ(acpi_dma_controller_free(&ctrl.dev), 0);
	dma_async_device_unregister(&dd);
	root_device_unregister(parent);
}
