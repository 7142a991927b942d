// Transport classes over attribute containers. The hooks of an anonymous
// class are the do-nothing routine below, which is also how its class
// devices (it has none) are told from real ones.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/sysfs.h>
#include <varno/transport_class.h>

namespace {

int anon_transport_dummy_function(struct transport_container *, struct device *, struct device *) { return 0; }

struct transport_class *container_tclass(struct attribute_container *cont)
{
	return class_to_transport_class(cont->class_);
}

bool is_anon(const struct transport_class *tclass) { return tclass->remove == anon_transport_dummy_function; }

int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_tclass(cont);
	if (tclass->setup)
		tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_add_class_device(struct attribute_container *cont, struct device *, struct device *classdev)
{
	// A container without class devices has nothing to add.
	if (!classdev)
		return 0;
	if (const int error = attribute_container_add_class_device(classdev))
		return error;
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	if (tcont->statistics)
		return sysfs_create_group(&classdev->kobj, tcont->statistics);
	return 0;
}

int transport_configure(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_tclass(cont);
	if (tclass->configure)
		tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_tclass(cont);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	if (tclass->remove)
		tclass->remove(tcont, dev, classdev);
	if (!is_anon(tclass) && classdev) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

void transport_destroy_classdev(struct attribute_container *cont, struct device *, struct device *classdev)
{
	if (!is_anon(container_tclass(cont)))
		put_device(classdev);
}

} // namespace

extern "C" int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->class_); }
EXPORT_SYMBOL_GPL(transport_class_register);

extern "C" void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->class_); }
EXPORT_SYMBOL_GPL(transport_class_unregister);

extern "C" int anon_transport_class_register(struct anon_transport_class *atc)
{
	atc->container.class_ = &atc->tclass.class_;
	attribute_container_set_no_classdevs(&atc->container);
	if (const int error = attribute_container_register(&atc->container))
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}
EXPORT_SYMBOL_GPL(anon_transport_class_register);

extern "C" void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	// It makes no class devices, so none can be left.
	if (attribute_container_unregister(&atc->container))
		BUG();
}
EXPORT_SYMBOL_GPL(anon_transport_class_unregister);

extern "C" void transport_setup_device(struct device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }
EXPORT_SYMBOL_GPL(transport_setup_device);

extern "C" void transport_add_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_add_class_device);
}
EXPORT_SYMBOL_GPL(transport_add_device);

extern "C" void transport_configure_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_configure);
}
EXPORT_SYMBOL_GPL(transport_configure_device);

extern "C" void transport_remove_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_remove_classdev);
}
EXPORT_SYMBOL_GPL(transport_remove_device);

extern "C" void transport_destroy_device(struct device *dev)
{
	attribute_container_remove_device(dev, transport_destroy_classdev);
}
EXPORT_SYMBOL_GPL(transport_destroy_device);
