// Device-managed GPIO claims: each records its number or descriptor in a
// device resource whose release gives the line back when the consumer
// device is unbound.
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gpio.h>

namespace {

void devm_gpio_release(struct device *, void *res) { gpio_free(*static_cast<unsigned *>(res)); }

int devm_gpio_match(struct device *, void *res, void *data)
{
	return *static_cast<unsigned *>(res) == *static_cast<unsigned *>(data);
}

void devm_gpiod_release(struct device *, void *res) { gpiod_put(*static_cast<struct gpio_desc **>(res)); }

int devm_gpiod_match(struct device *, void *res, void *data)
{
	return *static_cast<struct gpio_desc **>(res) == data;
}

// Makes the resource, runs the claim, and keeps the resource only when
// the claim gave a line.
template <typename Claim>
struct gpio_desc *devm_gpiod_claim(struct device *dev, Claim claim)
{
	auto *dr = static_cast<struct gpio_desc **>(devres_alloc(devm_gpiod_release, sizeof(struct gpio_desc *), GFP_KERNEL));
	if (!dr)
		return ERR_PTR<struct gpio_desc>(-ENOMEM);
	struct gpio_desc *desc = claim();
	if (IS_ERR_OR_NULL(desc)) {
		devres_free(dr);
		return desc;
	}
	*dr = desc;
	devres_add(dev, dr);
	return desc;
}

// The same for a claim by number: the resource keeps the number.
template <typename Claim>
int devm_gpio_claim(struct device *dev, unsigned gpio, Claim claim)
{
	auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	if (int rc = claim(); rc) {
		devres_free(dr);
		return rc;
	}
	*dr = gpio;
	devres_add(dev, dr);
	return 0;
}

} // namespace

extern "C" int devm_gpio_request_one(struct device *dev, unsigned gpio, unsigned long flags, const char *label)
{
	return devm_gpio_claim(dev, gpio, [&] { return gpio_request_one(gpio, flags, label); });
}
EXPORT_SYMBOL(devm_gpio_request_one);

extern "C" int devm_gpio_request(struct device *dev, unsigned gpio, const char *label)
{
	return devm_gpio_claim(dev, gpio, [&] { return gpio_request(gpio, label); });
}
EXPORT_SYMBOL(devm_gpio_request);

extern "C" void devm_gpio_free(struct device *dev, unsigned int gpio)
{
	WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}
EXPORT_SYMBOL(devm_gpio_free);

extern "C" struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx)
{
	return devm_gpiod_claim(dev, [&] { return gpiod_get_index(dev, con_id, idx); });
}
EXPORT_SYMBOL(devm_gpiod_get_index);

extern "C" struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id)
{
	return devm_gpiod_get_index(dev, con_id, 0);
}
EXPORT_SYMBOL(devm_gpiod_get);

extern "C" struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id,
							   unsigned int index)
{
	return devm_gpiod_claim(dev, [&] { return gpiod_get_index_optional(dev, con_id, index); });
}
EXPORT_SYMBOL(devm_gpiod_get_index_optional);

extern "C" struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id)
{
	return devm_gpiod_get_index_optional(dev, con_id, 0);
}
EXPORT_SYMBOL(devm_gpiod_get_optional);

extern "C" void devm_gpiod_put(struct device *dev, struct gpio_desc *desc)
{
	WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}
EXPORT_SYMBOL(devm_gpiod_put);
