// Configuration-space access: every read and write of a function's
// configuration space goes through its bus's operations, serialised under
// pci_lock, with the register's alignment checked first.
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>
#include <varno/spinlock.h>

// Serialises every bus operation made here; also held by callers that
// read and write a register as one step (the INTx check-and-mask).
extern "C" {
constinit DEFINE_RAW_SPINLOCK(pci_lock);
}

namespace {

template <typename T>
int bus_read(struct pci_bus *bus, unsigned int devfn, int pos, T *value)
{
	constexpr int size = sizeof(T);
	if (!pci_config_aligned(pos, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 data = 0;
	int res;
	{
		RawSpinLockIrqSaveGuard guard(pci_lock);
		res = bus->ops->read(bus, devfn, pos, size, &data);
	}
	*value = static_cast<T>(data);
	return res;
}

template <typename T>
int bus_write(struct pci_bus *bus, unsigned int devfn, int pos, T value)
{
	constexpr int size = sizeof(T);
	if (!pci_config_aligned(pos, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	RawSpinLockIrqSaveGuard guard(pci_lock);
	return bus->ops->write(bus, devfn, pos, size, value);
}

} // namespace

extern "C" {

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value)
{
	return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_byte);

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value)
{
	return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_word);

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value)
{
	return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_dword);

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value)
{
	return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_byte);

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value)
{
	return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_word);

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value)
{
	return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_dword);

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_byte);

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_word);

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_dword);

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_byte);

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_word);

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_dword);

int pcibios_err_to_errno(int err) { return pci_result_to_errno(err); }
EXPORT_SYMBOL(pcibios_err_to_errno);

} // extern "C"
