// The namespace loaded from QEMU's own DSDT and SSDTs, on the pc and q35
// machines: the host bridge and its identifiers, its routing table, an
// interrupt link's resources, the soft-off package, the processors and
// the ISA devices, found through the kit's interface.
#include "acinterp.h"

#include <acpi/acpixf.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// The firmware's namespace, loaded now when start-up has not loaded it.
bool namespace_loaded()
{
	acpi_handle handle = nullptr;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_.PCI0", &handle)))
		return true;
	if (!acpi_gbl_FADT_loaded())
		return false;
	acpi_load_tables();
	// The kit's own handlers of memory, ports and configuration space, as
	// the start-up installs them.
	constexpr u8 spaces[] = {0, 1, 2};
	for (u8 space : spaces)
		acpi_install_address_space_handler(ACPI_ROOT_OBJECT, space, nullptr, nullptr, nullptr);
	return ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_.PCI0", &handle));
}

bool is_q35()
{
	acpi_handle bridge = nullptr;
	struct acpi_device_info *info = nullptr;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB_.PCI0", &bridge)) ||
	    ACPI_FAILURE(acpi_get_object_info(bridge, &info)))
		return false;
	const bool q35 = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, "PNP0A08");
	kfree(info);
	return q35;
}

u32 count_devices(const char *hid)
{
	u32 found = 0;
	acpi_get_devices(hid,
			 [](acpi_handle, u32, void *c, void **) -> acpi_status {
				 ++*static_cast<u32 *>(c);
				 return AE_OK;
			 },
			 &found, nullptr);
	return found;
}

KTEST(acpi_qemu_namespace, host_bridge_has_its_identifiers)
{
	if (!namespace_loaded())
		KT_SKIP("no ACPI tables on this machine");
	acpi_handle bridge = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.PCI0", &bridge), AE_OK);
	struct acpi_device_info *info = nullptr;
	KT_ASSERT_EQ(acpi_get_object_info(bridge, &info), AE_OK);
	KT_EXPECT_EQ(info->type, ACPI_TYPE_DEVICE);
	KT_ASSERT(info->valid & ACPI_VALID_HID);
	const bool pc = !strcmp(info->hardware_id.string, "PNP0A03");
	const bool q35 = !strcmp(info->hardware_id.string, "PNP0A08");
	KT_EXPECT(pc || q35);
	KT_EXPECT(info->flags & ACPI_PCI_ROOT_BRIDGE);
	if (q35) {
		// The PCI Express bridge names the conventional one as compatible.
		KT_ASSERT(info->valid & ACPI_VALID_CID);
		KT_EXPECT_STREQ(info->compatible_id_list.ids[0].string, "PNP0A03");
	}
	kfree(info);
	// Its window list is a resource template ending with its end tag.
	struct acpi_buffer crs = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(bridge, "_CRS", nullptr, &crs), AE_OK);
	auto *o = static_cast<union acpi_object *>(crs.pointer);
	KT_EXPECT_EQ(o->type, ACPI_TYPE_BUFFER);
	KT_EXPECT(o->buffer.length > 2 && o->buffer.pointer[o->buffer.length - 2] == 0x79);
	kfree(crs.pointer);
}

KTEST(acpi_qemu_namespace, routing_table_is_a_package_of_four_element_packages)
{
	if (!namespace_loaded())
		KT_SKIP("no ACPI tables on this machine");
	struct acpi_buffer prt = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\_SB_.PCI0._PRT", nullptr, &prt), AE_OK);
	auto *o = static_cast<union acpi_object *>(prt.pointer);
	KT_ASSERT_EQ(o->type, ACPI_TYPE_PACKAGE);
	KT_EXPECT(o->package.count >= 4);
	u32 bad = 0, linked = 0;
	for (u32 i = 0; i < o->package.count; i++) {
		const union acpi_object &e = o->package.elements[i];
		if (e.type != ACPI_TYPE_PACKAGE || e.package.count != 4) {
			bad++;
			continue;
		}
		bad += e.package.elements[0].type != ACPI_TYPE_INTEGER;
		bad += (e.package.elements[0].integer.value & 0xffff) != 0xffff;
		bad += e.package.elements[1].type != ACPI_TYPE_INTEGER;
		const union acpi_object &source = e.package.elements[2];
		if (source.type == ACPI_TYPE_LOCAL_REFERENCE) {
			linked++;
			bad += source.reference.handle == nullptr;
			bad += source.reference.actual_type != ACPI_TYPE_DEVICE;
		} else {
			bad += source.type != ACPI_TYPE_INTEGER;
		}
	}
	KT_EXPECT_EQ(bad, 0u);
	KT_EXPECT(linked > 0);
	kfree(prt.pointer);
}

KTEST(acpi_qemu_namespace, interrupt_link_gives_its_resources)
{
	if (!namespace_loaded())
		KT_SKIP("no ACPI tables on this machine");
	const char *link = is_q35() ? "\\_SB_.GSIA" : "\\_SB_.LNKA";
	acpi_handle handle = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, link, &handle), AE_OK);
	struct acpi_device_info *info = nullptr;
	KT_ASSERT_EQ(acpi_get_object_info(handle, &info), AE_OK);
	KT_EXPECT_STREQ(info->hardware_id.string, "PNP0C0F");
	kfree(info);
	constexpr const char *methods[] = {"_PRS", "_CRS"};
	for (const char *method : methods) {
		struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
		KT_ASSERT_EQ(acpi_evaluate_object(handle, method, nullptr, &out), AE_OK);
		auto *o = static_cast<union acpi_object *>(out.pointer);
		KT_EXPECT_EQ(o->type, ACPI_TYPE_BUFFER);
		KT_EXPECT(o->buffer.length > 2 && o->buffer.pointer[o->buffer.length - 2] == 0x79);
		kfree(out.pointer);
	}
	// q35's links have no _STA; pc's read it from the bridge's registers.
	union acpi_object sta;
	struct acpi_buffer sta_buffer = {sizeof(sta), &sta};
	const acpi_status status = acpi_evaluate_object(handle, "_STA", nullptr, &sta_buffer);
	KT_EXPECT(status == AE_OK || (status == AE_NOT_FOUND && is_q35()));
	if (status == AE_OK)
		KT_EXPECT_EQ(sta.type, ACPI_TYPE_INTEGER);
}

KTEST(acpi_qemu_namespace, soft_off_processors_and_isa_devices_are_found)
{
	if (!namespace_loaded())
		KT_SKIP("no ACPI tables on this machine");
	struct acpi_buffer s5 = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\_S5_", nullptr, &s5), AE_OK);
	auto *o = static_cast<union acpi_object *>(s5.pointer);
	KT_ASSERT_EQ(o->type, ACPI_TYPE_PACKAGE);
	KT_ASSERT(o->package.count >= 1);
	KT_EXPECT_EQ(o->package.elements[0].type, ACPI_TYPE_INTEGER);
	kfree(s5.pointer);

	u32 processors = 0;
	KT_EXPECT_EQ(acpi_walk_namespace(ACPI_TYPE_PROCESSOR, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX,
					 [](acpi_handle, u32, void *c, void **) -> acpi_status {
						 ++*static_cast<u32 *>(c);
						 return AE_OK;
					 },
					 nullptr, &processors, nullptr),
		     AE_OK);
	processors += count_devices("ACPI0007");
	KT_EXPECT(processors >= 1);

	KT_EXPECT(count_devices("PNP0501") >= 1); // the serial port
	KT_EXPECT(count_devices("PNP0303") >= 1); // the keyboard
	KT_EXPECT(count_devices("PNP0F13") >= 1); // the mouse
	KT_EXPECT(count_devices("PNP0B00") >= 1); // the clock
	KT_EXPECT_EQ(count_devices("PNP0A03"), 1u);

	// _OSI is in the root and answers for what the kit knows.
	acpi_handle osi = nullptr;
	KT_EXPECT_EQ(acpi_get_handle(nullptr, "\\_OSI", &osi), AE_OK);
}

} // namespace

namespace {

struct device_survey {
	u32 devices;
	u32 failures;
};

// What the scan asks of every device: its identifiers, its status and
// its resources. Each failure is named in the log.
acpi_status survey_device(acpi_handle object, u32, void *context, void **)
{
	auto *survey = static_cast<device_survey *>(context);
	acpi_object_type type = 0;
	if (ACPI_FAILURE(acpi_get_type(object, &type)) || (type != ACPI_TYPE_DEVICE && type != ACPI_TYPE_PROCESSOR))
		return AE_OK;
	survey->devices++;
	char path[64];
	struct acpi_buffer name = {sizeof(path), path};
	acpi_get_name(object, ACPI_FULL_PATHNAME, &name);
	struct acpi_device_info *info = nullptr;
	if (ACPI_FAILURE(acpi_get_object_info(object, &info))) {
		printk(KERN_ERR "ktest: %s: no object info\n", path);
		survey->failures++;
		return AE_OK;
	}
	const bool present = info->current_status & ACPI_STA_DEVICE_PRESENT;
	kfree(info);
	if (!present)
		return AE_CTRL_DEPTH;
	constexpr const char *templates[] = {"_CRS", "_PRS"};
	for (const char *method : templates) {
		acpi_handle h = nullptr;
		if (ACPI_FAILURE(acpi_get_handle(object, method, &h)))
			continue;
		struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
		const acpi_status status = acpi_evaluate_object(object, method, nullptr, &out);
		const auto *o = static_cast<const union acpi_object *>(out.pointer);
		if (ACPI_FAILURE(status) || o->type != ACPI_TYPE_BUFFER) {
			printk(KERN_ERR "ktest: %s.%s: %s\n", path, method, acpi_format_exception(status));
			survey->failures++;
		}
		kfree(out.pointer);
	}
	return AE_OK;
}

KTEST(acpi_qemu_namespace, every_present_device_answers_the_scans_questions)
{
	if (!namespace_loaded())
		KT_SKIP("no ACPI tables on this machine");
	KT_EXPECT_EQ(acpi_initialize_objects(ACPI_FULL_INITIALIZATION), AE_OK);
	device_survey survey{};
	KT_EXPECT_EQ(acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, survey_device, nullptr,
					 &survey, nullptr),
		     AE_OK);
	KT_EXPECT(survey.devices > 10);
	KT_EXPECT_EQ(survey.failures, 0u);
}

KTEST(acpi_qemu_namespace, host_bridge_osc_answers_on_q35)
{
	if (!namespace_loaded())
		KT_SKIP("no ACPI tables on this machine");
	if (!is_q35())
		KT_SKIP("the pc machine's bridge has no _OSC");
	// The PCI host bridge's UUID 33DB4D5B-1FF7-401C-9657-7441C03DD766,
	// revision 1, and the query of support 0x1f with control 0x1d.
	u8 uuid[16] = {0x5b, 0x4d, 0xdb, 0x33, 0xf7, 0x1f, 0x1c, 0x40,
		       0x96, 0x57, 0x74, 0x41, 0xc0, 0x3d, 0xd7, 0x66};
	u32 capabilities[3] = {1, 0x1f, 0x1d};
	union acpi_object args[4];
	args[0].buffer = {ACPI_TYPE_BUFFER, sizeof(uuid), uuid};
	args[1].integer = {ACPI_TYPE_INTEGER, 1};
	args[2].integer = {ACPI_TYPE_INTEGER, 3};
	args[3].buffer = {ACPI_TYPE_BUFFER, sizeof(capabilities), reinterpret_cast<u8 *>(capabilities)};
	struct acpi_object_list list = {4, args};
	struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\_SB_.PCI0._OSC", &list, &out), AE_OK);
	const auto *o = static_cast<const union acpi_object *>(out.pointer);
	KT_EXPECT_EQ(o->type, ACPI_TYPE_BUFFER);
	KT_EXPECT_EQ(o->buffer.length, sizeof(capabilities));
	// The caller's buffer is the caller's: the method worked on a copy.
	KT_EXPECT_EQ(capabilities[0], 1u);
	kfree(out.pointer);
}

} // namespace
