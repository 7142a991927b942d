// The files and uevent variables of a power supply: one file per listed
// property (and "type" always), writable where the driver says so.
#include "power_supply.h"

#include <asm/page.h>
#include <varno/ctype.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/power_supply_rules.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace rules = power_supply_rules;

namespace {

// Filled once by power_supply_init_attrs, before the class exists.
struct device_attribute power_supply_attrs[rules::property_count];
struct attribute *power_supply_attr_ptrs[rules::property_count + 1];

struct power_supply *psy_of(struct device *dev) { return static_cast<struct power_supply *>(dev_get_drvdata(dev)); }

int property_of(const struct device_attribute *attr)
{
	return static_cast<int>(attr - power_supply_attrs);
}

// Writes the value of prop as its file shows it: the length, or the
// driver's error.
ssize_t show_property(struct device *dev, int prop, char *buf)
{
	struct power_supply *psy = psy_of(dev);
	union power_supply_propval value = {};
	if (prop == POWER_SUPPLY_PROP_TYPE) {
		value.intval = psy->type;
	} else if (int ret = psy->get_property(psy, static_cast<enum power_supply_property>(prop), &value)) {
		if (ret == -ENODATA)
			dev_dbg(dev, "driver has no data for `%s' property\n", rules::property_names[prop]);
		else if (ret != -ENODEV)
			dev_err(dev, "driver failed to report `%s' property: %zd\n", rules::property_names[prop],
				static_cast<ssize_t>(ret));
		return ret;
	}
	switch (rules::kind_of(prop)) {
	case rules::ValueKind::text:
		if (const char *text = rules::value_text(prop, value.intval))
			return sprintf(buf, "%s\n", text);
		break; // a value outside its table is shown as the number
	case rules::ValueKind::string:
		return sprintf(buf, "%s\n", value.strval ? value.strval : "");
	case rules::ValueKind::integer:
		break;
	}
	return sprintf(buf, "%d\n", value.intval);
}

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_property(dev, property_of(attr), buf);
}

ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
				    size_t count)
{
	struct power_supply *psy = psy_of(dev);
	long value;
	if (int ret = kstrtol(buf, 10, &value))
		return ret;
	union power_supply_propval val = {};
	val.intval = static_cast<int>(value);
	if (!psy->set_property)
		return -EINVAL;
	const int ret = psy->set_property(psy, static_cast<enum power_supply_property>(property_of(attr)), &val);
	if (ret < 0)
		return ret;
	return static_cast<ssize_t>(count);
}

u16 power_supply_attr_is_visible(struct kobject *kobj, struct attribute *attr, int attrno)
{
	struct power_supply *psy = psy_of(kobj_to_dev(kobj));
	if (attrno == POWER_SUPPLY_PROP_TYPE)
		return 0444;
	for (size_t i = 0; i < psy->num_properties; i++) {
		if (psy->properties[i] != attrno)
			continue;
		if (psy->property_is_writeable && psy->property_is_writeable(psy, psy->properties[i]) > 0)
			return 0644;
		return 0444;
	}
	(void)attr;
	return 0;
}

struct attribute_group power_supply_attr_group = {
	.name = nullptr, .is_visible = power_supply_attr_is_visible, .attrs = power_supply_attr_ptrs, .bin_attrs = nullptr};
const struct attribute_group *power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

} // namespace

void power_supply_init_attrs(struct device_type *dev_type)
{
	dev_type->groups = power_supply_attr_groups;
	for (int i = 0; i < rules::property_count; i++) {
		power_supply_attrs[i].attr.name = rules::property_names[i];
		power_supply_attrs[i].attr.mode = 0644;
		power_supply_attrs[i].show = power_supply_show_property;
		power_supply_attrs[i].store = power_supply_store_property;
		power_supply_attr_ptrs[i] = &power_supply_attrs[i].attr;
	}
	power_supply_attr_ptrs[rules::property_count] = nullptr;
}

int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct power_supply *psy = dev ? psy_of(dev) : nullptr;
	if (!psy || !psy->dev) {
		dev_dbg(dev, "No power supply yet\n");
		return 0;
	}
	if (int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->name))
		return ret;
	auto *prop_buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!prop_buf)
		return -ENOMEM;
	int ret = 0;
	for (size_t j = 0; j < psy->num_properties; j++) {
		const int prop = psy->properties[j];
		if (prop < 0 || prop >= rules::property_count)
			continue;
		const ssize_t len = show_property(dev, prop, prop_buf);
		if (len == -ENODEV || len == -ENODATA)
			continue; // an absent battery still reports its other properties
		if (len < 0) {
			ret = static_cast<int>(len);
			break;
		}
		if (char *line_end = strchr(prop_buf, '\n'))
			*line_end = '\0';
		char *attrname = kstrdup(rules::property_names[prop], GFP_KERNEL);
		if (!attrname) {
			ret = -ENOMEM;
			break;
		}
		for (char *c = attrname; *c; c++)
			*c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
		dev_dbg(dev, "prop %s=%s\n", attrname, prop_buf);
		ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", attrname, prop_buf);
		kfree(attrname);
		if (ret)
			break;
	}
	kfree(prop_buf);
	return ret;
}
