// Firmware labels of PCI functions: "label" and "acpi_index" from the
// device-label _DSM of the function's ACPI companion when it implements
// it, otherwise "label" and "index" from the SMBIOS onboard-device
// records. The files follow the other device files; a function the
// firmware says nothing about gets none.
#include <acpi/acpi_bus.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/nls.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

constexpr size_t kPageSize = 4096;

// The SMBIOS onboard-devices extended record: reference designation
// (a string number), kind, instance, segment, bus and devfn.
constexpr u8 DMI_ONBOARD_DEVICES_EXTENDED = 41;
struct dmi_onboard_record {
	struct dmi_header header;
	u8 designation;
	u8 kind;
	u8 instance;
	u16 segment;
	u8 bus;
	u8 devfn;
} __attribute__((packed));
static_assert(sizeof(struct dmi_onboard_record) == 11);
static_assert(__builtin_offsetof(struct dmi_onboard_record, segment) == 7);
static_assert(__builtin_offsetof(struct dmi_onboard_record, devfn) == 10);

struct OnboardQuery {
	u8 bus, devfn;
	bool found;
	int instance;
	char name[256];
};

// The first record naming the function's bus and devfn; the domain is not
// compared, as the records of single-segment machines leave it 0.
void find_onboard(const struct dmi_header *dm, void *priv)
{
	auto *q = static_cast<OnboardQuery *>(priv);
	if (q->found || dm->type != DMI_ONBOARD_DEVICES_EXTENDED || dm->length < sizeof(struct dmi_onboard_record))
		return;
	const auto *rec = reinterpret_cast<const struct dmi_onboard_record *>(dm);
	if (rec->bus != q->bus || rec->devfn != q->devfn)
		return;
	q->found = true;
	q->instance = rec->instance;
	strlcpy(q->name, dmi_string_nosave(dm, rec->designation), sizeof(q->name));
}

bool smbios_lookup(struct pci_dev *pdev, OnboardQuery *q)
{
	*q = {};
	q->bus = pdev->bus->number;
	q->devfn = static_cast<u8>(pdev->devfn);
	return dmi_walk(find_onboard, q) == 0 && q->found && q->name[0];
}

enum class LabelShow { label, index };

ssize_t smbios_show(struct device *dev, char *buf, LabelShow what)
{
	OnboardQuery q;
	if (!smbios_lookup(to_pci_dev(dev), &q))
		return 0;
	if (what == LabelShow::index)
		return snprintf(buf, kPageSize, "%d\n", q.instance);
	return snprintf(buf, kPageSize, "%s\n", q.name);
}

// One show routine of a source for each file.
template <ssize_t (*Source)(struct device *, char *, LabelShow), LabelShow What>
ssize_t label_show(struct device *dev, struct device_attribute *, char *buf)
{
	return Source(dev, buf, What);
}

constinit struct device_attribute smbios_attr_label = {{"label", S_IRUGO}, label_show<smbios_show, LabelShow::label>,
						       nullptr};
constinit struct device_attribute smbios_attr_instance = {
	{"index", S_IRUGO}, label_show<smbios_show, LabelShow::index>, nullptr};
constinit struct attribute *smbios_attributes[] = {&smbios_attr_label.attr, &smbios_attr_instance.attr, nullptr};

u16 smbios_instance_string_exist(struct kobject *kobj, struct attribute *attr, int)
{
	OnboardQuery q;
	return smbios_lookup(to_pci_dev(kobj_to_dev(kobj)), &q) ? attr->mode : 0;
}

constinit const struct attribute_group smbios_attr_group = {nullptr, smbios_instance_string_exist,
							    smbios_attributes, nullptr};

// The device-label _DSM: E5C937D0-3553-4D7A-9117-EA4D19C3434D in the
// firmware's byte order (the first three fields little-endian).
constexpr u8 device_label_dsm_uuid[16] = {0xd0, 0x37, 0xc9, 0xe5, 0x53, 0x35, 0x7a, 0x4d,
					  0x91, 0x17, 0xea, 0x4d, 0x19, 0xc3, 0x43, 0x4d};
constexpr int DEVICE_LABEL_DSM_REVISION = 2;
constexpr int DEVICE_LABEL_DSM = 7;

acpi_handle companion_handle(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	return adev ? adev->handle : nullptr;
}

bool device_has_dsm(struct device *dev)
{
	acpi_handle handle = companion_handle(dev);
	return handle &&
	       acpi_check_dsm(handle, device_label_dsm_uuid, DEVICE_LABEL_DSM_REVISION, 1ull << DEVICE_LABEL_DSM);
}

// The label or index the _DSM answers with: a package of an integer and a
// string or a UTF-16LE buffer. -1 for any other answer or an empty label.
ssize_t dsm_get_label(struct device *dev, char *buf, LabelShow what)
{
	acpi_handle handle = companion_handle(dev);
	if (!handle)
		return -1;
	union acpi_object *obj =
		acpi_evaluate_dsm(handle, device_label_dsm_uuid, DEVICE_LABEL_DSM_REVISION, DEVICE_LABEL_DSM, nullptr);
	if (!obj)
		return -1;
	ssize_t len = -1;
	const union acpi_object *elements = obj->package.elements;
	if (obj->type == ACPI_TYPE_PACKAGE && obj->package.count == 2 && elements &&
	    elements[0].type == ACPI_TYPE_INTEGER &&
	    (elements[1].type == ACPI_TYPE_STRING || elements[1].type == ACPI_TYPE_BUFFER)) {
		if (what == LabelShow::index) {
			len = snprintf(buf, kPageSize, "%llu\n",
				       static_cast<unsigned long long>(elements[0].integer.value));
		} else if (elements[1].type == ACPI_TYPE_STRING) {
			if (elements[1].string.pointer && elements[1].string.pointer[0])
				len = snprintf(buf, kPageSize, "%s\n", elements[1].string.pointer);
		} else {
			// Up to the first NUL unit, within the buffer, leaving room
			// for the newline.
			const int n = utf16s_to_utf8s(reinterpret_cast<const wchar_t16 *>(elements[1].buffer.pointer),
						      static_cast<int>(elements[1].buffer.length / 2), UTF16_LITTLE_ENDIAN,
						      reinterpret_cast<u8 *>(buf), static_cast<int>(kPageSize) - 2);
			if (n > 0) {
				buf[n] = '\n';
				buf[n + 1] = '\0';
				len = n + 1;
			}
		}
	}
	kfree(obj);
	return len;
}

constinit struct device_attribute acpi_attr_label = {{"label", S_IRUGO}, label_show<dsm_get_label, LabelShow::label>,
						     nullptr};
constinit struct device_attribute acpi_attr_index = {
	{"acpi_index", S_IRUGO}, label_show<dsm_get_label, LabelShow::index>, nullptr};
constinit struct attribute *acpi_attributes[] = {&acpi_attr_label.attr, &acpi_attr_index.attr, nullptr};

u16 acpi_index_string_exist(struct kobject *kobj, struct attribute *attr, int)
{
	return device_has_dsm(kobj_to_dev(kobj)) ? attr->mode : 0;
}

constinit const struct attribute_group acpi_attr_group = {nullptr, acpi_index_string_exist, acpi_attributes,
							  nullptr};

} // namespace

extern "C" {

void pci_create_firmware_label_files(struct pci_dev *pdev)
{
	const struct attribute_group *group = device_has_dsm(&pdev->dev) ? &acpi_attr_group : &smbios_attr_group;
	// A failure leaves the function without labels, which is no error.
	(void)!sysfs_create_group(&pdev->dev.kobj, group);
}

// Both groups are unnamed: removing the one not made removes nothing, so
// the answer of the firmware need not be asked again.
void pci_remove_firmware_label_files(struct pci_dev *pdev)
{
	sysfs_remove_group(&pdev->dev.kobj, &acpi_attr_group);
	sysfs_remove_group(&pdev->dev.kobj, &smbios_attr_group);
}

} // extern "C"
