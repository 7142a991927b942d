// Managed interrupt registrations: tied to a device, freed when its
// driver detaches.
#include <varno/bug.h>
#include <varno/devres.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>

namespace {

// The device-resource data of one managed registration.
struct irq_devres {
	unsigned int irq;
	void *dev_id;
};

void devm_irq_release(struct device *, void *res)
{
	auto *dr = static_cast<struct irq_devres *>(res);
	free_irq(dr->irq, dr->dev_id);
}

int devm_irq_match(struct device *, void *res, void *data)
{
	auto *self = static_cast<struct irq_devres *>(res);
	auto *match = static_cast<struct irq_devres *>(data);
	return self->irq == match->irq && self->dev_id == match->dev_id;
}

// Requests through request and records the registration on the device
// when it succeeds; request returns 0 or more on success.
template <typename Request>
int devm_request(struct device *dev, unsigned int irq, void *dev_id, Request request)
{
	auto *dr = static_cast<struct irq_devres *>(devres_alloc(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	const int rc = request();
	if (rc < 0) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return rc;
}

} // namespace

extern "C" {

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			      unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request(dev, irq, dev_id,
			    [&] { return request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id); });
}
EXPORT_SYMBOL(devm_request_threaded_irq);

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
				 const char *devname, void *dev_id)
{
	return devm_request(dev, irq, dev_id,
			    [&] { return request_any_context_irq(irq, handler, irqflags, devname, dev_id); });
}
EXPORT_SYMBOL(devm_request_any_context_irq);

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	struct irq_devres match_data = {irq, dev_id};
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
	free_irq(irq, dev_id);
}
EXPORT_SYMBOL(devm_free_irq);

} // extern "C"
