// In-kernel test helpers: a PnP protocol of the tests' own, whose get,
// set and disable only count, and its devices.
#pragma once

#include <varno/pnp.h>
#include <varno/slab.h>
#include <varno/string.h>

struct PnpTestCalls {
	int gets;
	int sets;
	int disables;
	int set_result;
};
inline PnpTestCalls pnp_test_calls;

inline int test_get(struct pnp_dev *) { return ++pnp_test_calls.gets, 0; }
inline int test_set(struct pnp_dev *) { return ++pnp_test_calls.sets, pnp_test_calls.set_result; }
inline int test_disable(struct pnp_dev *) { return ++pnp_test_calls.disables, 0; }

// A registered test protocol; its devices are removed and it is
// unregistered when the scope ends.
class PnpTestProtocol {
public:
	PnpTestProtocol()
	{
		pnp_test_calls = {};
		protocol_ = static_cast<struct pnp_protocol *>(kzalloc(sizeof(struct pnp_protocol), GFP_KERNEL));
		if (!protocol_)
			return;
		protocol_->name = "ktest";
		protocol_->get = test_get;
		protocol_->set = test_set;
		protocol_->disable = test_disable;
		registered_ = pnp_register_protocol(protocol_) == 0;
	}
	~PnpTestProtocol() { finish(); }
	// Removes the devices and the protocol before the scope ends.
	void finish()
	{
		if (!protocol_)
			return;
		if (registered_) {
			while (!list_empty(&protocol_->devices))
				pnp_remove_device(list_first_entry(&protocol_->devices, struct pnp_dev, protocol_list));
			pnp_unregister_protocol(protocol_);
		}
		kfree(protocol_);
		protocol_ = nullptr;
		registered_ = false;
	}
	PnpTestProtocol(const PnpTestProtocol &) = delete;
	PnpTestProtocol &operator=(const PnpTestProtocol &) = delete;
	bool ok() const { return registered_; }
	struct pnp_protocol *get() const { return protocol_; }

	// A device with every capability, not yet added.
	struct pnp_dev *alloc(const char *id)
	{
		struct pnp_dev *dev = pnp_alloc_dev(protocol_, next_++, id);
		if (dev)
			dev->capabilities = PNP_CAP_READ | PNP_CAP_WRITE | PNP_CAP_DISABLE | PNP_CAP_CONFIGURABLE;
		return dev;
	}
	// A device as the firmware left it: named and active, so that binding
	// does not configure it again; not yet added.
	struct pnp_dev *alloc_active(const char *id, const char *name)
	{
		struct pnp_dev *dev = alloc(id);
		if (!dev)
			return nullptr;
		strlcpy(dev->name, name, sizeof(dev->name));
		dev->active = 1;
		return dev;
	}

private:
	struct pnp_protocol *protocol_ = nullptr;
	bool registered_ = false;
	int next_ = 0;
};

// A device of a test protocol that the case never adds, put when the
// scope ends; it stands for its pnp_dev. Should an add succeed after all,
// the device is on the protocol's list and holds only the reference that
// the protocol's removal drops, so it is left to that: putting it here as
// well would free a device the list still holds.
class PnpTestDevice {
public:
	PnpTestDevice(PnpTestProtocol &protocol, const char *id) : dev_(protocol.alloc(id)) {}
	~PnpTestDevice()
	{
		if (dev_ && list_empty(&dev_->protocol_list))
			put_device(&dev_->dev);
	}
	PnpTestDevice(const PnpTestDevice &) = delete;
	PnpTestDevice &operator=(const PnpTestDevice &) = delete;
	operator struct pnp_dev *() const { return dev_; }
	struct pnp_dev *operator->() const { return dev_; }

private:
	struct pnp_dev *const dev_;
};
