// A PCI hierarchy of the tests' own: a root bus with a bridge and the bus
// behind it, each function's configuration space an array the fake bus
// operations serve. The registers that matter to power management and
// resets behave as hardware does: the power state follows PMCSR writes
// (PME_Status is write-one-to-clear; a function without No_Soft_Reset
// loses its BARs on the way out of D3hot), a function-level reset and a
// secondary bus reset put a function's header back to its power-on image,
// and a function may refuse BAR or cache-line writes.
#pragma once

#include "standin_ktest.h"

#include <varno/pci.h>

namespace pci_fake {

inline constexpr u16 VENDOR = pci_standin::STANDIN_VENDOR;
inline constexpr int PM_POS = 0x40;
inline constexpr int PCIE_POS = 0x50;
inline constexpr int MAX_FUNCS = 4;

struct Function {
	pci_standin::config_space cfg;
	pci_standin::config_space power_on; // the image a reset restores
	bool present;
	bool bars_stuck;      // BAR writes are ignored
	bool cacheline_ro;    // the cache line size register reads 0
	int flr_count;
	int sbr_count;	      // on a bridge: secondary bus resets seen
	struct pci_dev *dev;
};

struct Bus {
	struct pci_bus bus;
	Function funcs[MAX_FUNCS]; // devfn 0..3 (slot 0)
};

inline u32 get(const Function &f, int where, int size) { return f.cfg.get(where, size); }
inline void put(Function &f, int where, int size, u32 v) { f.cfg.put(where, size, v); }

// Builds a function: ids, class, header type, and the capabilities asked
// for (PM with the PMC value; a PCI Express capability of the type).
void make_function(Function &f, u16 device, u32 class_, u8 hdr_type, u16 pmc, int pcie_type);

// The hierarchy: root bus 0x7d with a bridge at devfn 0, bus 0x7c behind
// it. Functions are made by the test before add_devices.
class Hierarchy {
public:
	Hierarchy();
	~Hierarchy();
	Hierarchy(const Hierarchy &) = delete;
	Hierarchy &operator=(const Hierarchy &) = delete;
	// False when the buses could not be allocated.
	bool ok() const { return root_ && child_; }
	Function &root_fn(int fn) { return root_->funcs[fn]; }
	Function &child_fn(int fn) { return child_->funcs[fn]; }
	// Makes pci_dev records for every present function, set up as the
	// scan does (capability buffers, power management).
	bool add_devices();
	struct pci_dev *bridge() { return root_->funcs[0].dev; }
	struct pci_dev *child(int fn) { return child_->funcs[fn].dev; }
	struct pci_bus *child_bus() { return &child_->bus; }

private:
	// On the heap: two buses of configuration spaces do not fit a stack.
	Bus *root_ = nullptr;
	Bus *child_ = nullptr;
};

} // namespace pci_fake
