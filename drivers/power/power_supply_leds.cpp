// The LED triggers of a power supply: a battery drives
// "<name>-charging-or-full", "<name>-charging", "<name>-full" and
// "<name>-charging-blink-full-solid"; any other supply "<name>-online".
#include "power_supply.h"

#include <varno/device.h>
#include <varno/leds.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/slab.h>

namespace {

void update_bat_leds(struct power_supply *psy)
{
	union power_supply_propval status;
	unsigned long delay_on = 0, delay_off = 0;
	if (psy->get_property(psy, POWER_SUPPLY_PROP_STATUS, &status))
		return;
	dev_dbg(psy->dev, "%s %d\n", "power_supply_update_bat_leds", status.intval);
	switch (status.intval) {
	case POWER_SUPPLY_STATUS_FULL:
		led_trigger_event(psy->charging_full_trig, LED_FULL);
		led_trigger_event(psy->charging_trig, LED_OFF);
		led_trigger_event(psy->full_trig, LED_FULL);
		led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
		break;
	case POWER_SUPPLY_STATUS_CHARGING:
		led_trigger_event(psy->charging_full_trig, LED_FULL);
		led_trigger_event(psy->charging_trig, LED_FULL);
		led_trigger_event(psy->full_trig, LED_OFF);
		led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
		break;
	default:
		led_trigger_event(psy->charging_full_trig, LED_OFF);
		led_trigger_event(psy->charging_trig, LED_OFF);
		led_trigger_event(psy->full_trig, LED_OFF);
		led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
		break;
	}
}

void update_gen_leds(struct power_supply *psy)
{
	union power_supply_propval online;
	if (psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online))
		return;
	dev_dbg(psy->dev, "%s %d\n", "power_supply_update_gen_leds", online.intval);
	led_trigger_event(psy->online_trig, online.intval ? LED_FULL : LED_OFF);
}

// One trigger of a supply: where its pointer and its name are kept, and
// the name's suffix.
struct TriggerSlot {
	struct led_trigger *power_supply::*trig;
	char *power_supply::*name;
	const char *suffix;
};

constexpr TriggerSlot battery_slots[] = {
	{&power_supply::charging_full_trig, &power_supply::charging_full_trig_name, "charging-or-full"},
	{&power_supply::charging_trig, &power_supply::charging_trig_name, "charging"},
	{&power_supply::full_trig, &power_supply::full_trig_name, "full"},
	{&power_supply::charging_blink_full_solid_trig, &power_supply::charging_blink_full_solid_trig_name,
	 "charging-blink-full-solid"},
};
constexpr TriggerSlot other_slots[] = {
	{&power_supply::online_trig, &power_supply::online_trig_name, "online"},
};

template <size_t N>
int create_triggers(struct power_supply *psy, const TriggerSlot (&slots)[N])
{
	for (size_t i = 0; i < N; i++) {
		psy->*slots[i].name = kasprintf(GFP_KERNEL, "%s-%s", psy->name, slots[i].suffix);
		if (!(psy->*slots[i].name)) {
			for (size_t j = 0; j <= i; j++) {
				kfree(psy->*slots[j].name);
				psy->*slots[j].name = nullptr;
			}
			return -ENOMEM;
		}
	}
	for (const TriggerSlot &slot : slots)
		led_trigger_register_simple(psy->*slot.name, &(psy->*slot.trig));
	return 0;
}

template <size_t N>
void remove_triggers(struct power_supply *psy, const TriggerSlot (&slots)[N])
{
	for (const TriggerSlot &slot : slots) {
		led_trigger_unregister_simple(psy->*slot.trig);
		psy->*slot.trig = nullptr;
		kfree(psy->*slot.name);
		psy->*slot.name = nullptr;
	}
}

} // namespace

void power_supply_update_leds(struct power_supply *psy)
{
	if (psy->type == POWER_SUPPLY_TYPE_BATTERY)
		update_bat_leds(psy);
	else
		update_gen_leds(psy);
}

int power_supply_create_triggers(struct power_supply *psy)
{
	if (psy->type == POWER_SUPPLY_TYPE_BATTERY)
		return create_triggers(psy, battery_slots);
	return create_triggers(psy, other_slots);
}

void power_supply_remove_triggers(struct power_supply *psy)
{
	if (psy->type == POWER_SUPPLY_TYPE_BATTERY)
		remove_triggers(psy, battery_slots);
	else
		remove_triggers(psy, other_slots);
}
