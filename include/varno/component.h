// Components: a "master" driver that needs several separate devices binds
// only once all of them ("components") have registered, and binds them
// together. Every operation, the master's bind and unbind callbacks
// included, runs under one mutex: those callbacks must not register or
// delete components or masters.
#pragma once

struct device;
struct master;

struct component_ops {
	int (*bind)(struct device *comp, struct device *master, void *data);
	void (*unbind)(struct device *comp, struct device *master, void *data);
};

struct component_master_ops {
	// Attaches every component the master needs with
	// component_master_add_child; nonzero when one is missing.
	int (*add_components)(struct device *dev, struct master *master);
	int (*bind)(struct device *dev);
	void (*unbind)(struct device *dev);
};

extern "C" {
// 0, -ENOMEM, or the error of a master that the new component completed
// and whose bind failed (the component is then not kept).
int component_add(struct device *dev, const struct component_ops *ops);
void component_del(struct device *dev, const struct component_ops *ops);
// 0 also when the master is not yet complete.
int component_master_add(struct device *dev, const struct component_master_ops *ops);
// ops may be null: the first master of that device goes.
void component_master_del(struct device *dev, const struct component_master_ops *ops);
// Attaches the first unattached component, in registration order, that
// compare accepts: 0, or -ENXIO when there is none.
int component_master_add_child(struct master *master, int (*compare)(struct device *dev, void *data),
			       void *compare_data);
// From the master's bind and unbind only; -EINVAL for a device that is no
// master.
int component_bind_all(struct device *master_dev, void *data);
int component_unbind_all(struct device *master_dev, void *data);
}
