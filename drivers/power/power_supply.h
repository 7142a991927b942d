// What the power-supply class files share.
#pragma once

#include <varno/power_supply.h>

struct device_type;
struct kobj_uevent_env;

extern struct class_ *power_supply_class;

void power_supply_init_attrs(struct device_type *dev_type);
int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env);

void power_supply_update_leds(struct power_supply *psy);
int power_supply_create_triggers(struct power_supply *psy);
void power_supply_remove_triggers(struct power_supply *psy);
