// Clock provider interface: the records and registration calls of drivers
// that own clock hardware, and the basic clock types built on them.
//
// Every clock is one `struct clk` in the framework's tree. The tree, the
// rates and the counts are guarded by the prepare lock (a re-entrant
// mutex); the enable counts and the enable/disable operations by the
// enable lock (a re-entrant spin lock taken with interrupts off).
#pragma once

#include <varno/clk.h>
#include <varno/clk_rules.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

#ifndef __iomem
#define __iomem
#endif

struct clk_hw;
struct dentry;
struct device;
struct module;

// Framework flags of a clock (`clk_init_data::flags`, `clk::flags`).
inline constexpr unsigned long CLK_RATE_NEEDS_UNPREPARED = 0x1;   // rate set only while unprepared
inline constexpr unsigned long CLK_PARENT_NEEDS_UNPREPARED = 0x2; // parent set only while unprepared
inline constexpr unsigned long CLK_RATE_TO_PARENT = 0x4;          // rate requests may go to the parent
inline constexpr unsigned long CLK_KEEP_UNUSED = 0x8;             // never switched off by the sweep
inline constexpr unsigned long CLK_ROOT = 0x10;                   // has no parent
inline constexpr unsigned long CLK_BASIC = 0x20;                  // one of the basic types
inline constexpr unsigned long CLK_RATE_UNCACHED = 0x40;          // recalculated on every rate query
inline constexpr unsigned long CLK_RATE_KEEPS_PARENT = 0x80;      // rate requests keep the parent
inline constexpr unsigned long CLK_ACCURACY_UNCACHED = 0x100;     // recalculated on every query

// Hardware operations of a clock; every slot is optional and takes the
// provider's clk_hw first. `enable` and `disable` run under the enable lock
// with interrupts off and must not sleep; the others run under the prepare
// lock and may sleep.
struct clk_ops {
	int (*prepare)(struct clk_hw *hw);
	void (*unprepare)(struct clk_hw *hw);
	int (*is_prepared)(struct clk_hw *hw);
	void (*unprepare_unused)(struct clk_hw *hw);
	int (*enable)(struct clk_hw *hw);
	void (*disable)(struct clk_hw *hw);
	int (*is_enabled)(struct clk_hw *hw);
	void (*disable_unused)(struct clk_hw *hw);
	unsigned long (*recalc_rate)(struct clk_hw *hw, unsigned long parent_rate);
	long (*round_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
	long (*determine_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
			       struct clk **best_parent_clk);
	int (*set_parent)(struct clk_hw *hw, u8 index);
	u8 (*get_parent)(struct clk_hw *hw);
	int (*set_rate)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate);
	int (*set_rate_and_parent)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate,
				   u8 index);
	unsigned long (*recalc_accuracy)(struct clk_hw *hw, unsigned long parent_accuracy);
	void (*init)(struct clk_hw *hw);
	int (*debug_init)(struct clk_hw *hw, struct dentry *dentry);
};

// What a provider describes its clock with; read only during registration.
struct clk_init_data {
	const char *name;
	const struct clk_ops *ops;
	const char *const *parent_names;
	u8 num_parents;
	unsigned long flags;
};

// Embedded in the provider's own record. `clk` is set by registration.
struct clk_hw {
	struct clk *clk;
	const struct clk_init_data *init;
};

// One registered clock; owned by the framework (clk_register allocates it,
// the last reference frees it). The prepare lock guards every field except
// `enable_count`, which the enable lock guards.
struct clk {
	const char *name;
	const struct clk_ops *ops;
	struct clk_hw *hw;
	struct module *owner;
	struct clk *parent;
	const char **parent_names;
	struct clk **parents; // same order as parent_names; entries filled on first lookup
	u8 num_parents;
	u8 new_parent_index;
	unsigned long rate;
	unsigned long new_rate;
	struct clk *new_parent;
	struct clk *new_child;
	unsigned long flags;
	unsigned int enable_count;
	unsigned int prepare_count;
	unsigned long accuracy;
	struct list_head children;
	struct list_head child_node; // in the parent's children, the root list or the orphan list
	unsigned int notifier_count;
	struct dentry *dentry;
	struct kref ref;
	// Set by clk_register, which copied the names and allocated the
	// record; a record given to __clk_register belongs to its provider.
	bool core_owned;
};

// Register values of the basic types are 32-bit memory-mapped words.
static inline u32 clk_reg_read(const void __iomem *reg) { return *static_cast<const volatile u32 *>(reg); }
static inline void clk_reg_write(u32 val, void __iomem *reg) { *static_cast<volatile u32 *>(reg) = val; }

// Divider: the parent rate divided by an integer held in a register field.
struct clk_div_table {
	unsigned int val;
	unsigned int div; // 0 ends the table
};

struct clk_divider {
	struct clk_hw hw;
	void __iomem *reg;
	u8 shift;
	u8 width;
	u8 flags;
	const struct clk_div_table *table;
	spinlock_t *lock; // shared with other fields of the same register
};

// Multiplexer: the parent chosen by a register field.
struct clk_mux {
	struct clk_hw hw;
	void __iomem *reg;
	const u32 *table; // register value per parent index, optional
	u32 mask;         // field mask before shifting
	u8 shift;
	u8 flags;
	spinlock_t *lock;
};

// Gate: one register bit switches the clock.
struct clk_gate {
	struct clk_hw hw;
	void __iomem *reg;
	u8 bit_idx;
	u8 flags;
	spinlock_t *lock;
};

struct clk_fixed_rate {
	struct clk_hw hw;
	unsigned long fixed_rate;     // Hz
	unsigned long fixed_accuracy; // ppb
	u8 flags;                     // kept for the provider; the type ignores it
};

// parent rate * mult / div
struct clk_fixed_factor {
	struct clk_hw hw;
	unsigned int mult;
	unsigned int div;
};

// parent rate * m / n, both fields in one register; the masks are shifted.
struct clk_fractional_divider {
	struct clk_hw hw;
	void __iomem *reg;
	u8 mshift;
	u32 mmask;
	u8 nshift;
	u32 nmask;
	u8 flags;
	spinlock_t *lock;
};

// One clock made of an optional multiplexer, rate part and gate.
struct clk_composite {
	struct clk_hw hw;
	struct clk_ops ops;
	struct clk_hw *mux_hw;
	struct clk_hw *rate_hw;
	struct clk_hw *gate_hw;
	const struct clk_ops *mux_ops;
	const struct clk_ops *rate_ops;
	const struct clk_ops *gate_ops;
};

// The LPT platform clock's driver data.
struct lpss_clk_data {
	const char *name;
	struct clk *clk;
};

// The provider record that embeds hw as its member `hw`.
template <typename T>
static inline T *clk_hw_container(struct clk_hw *hw)
{
	return reinterpret_cast<T *>(reinterpret_cast<char *>(hw) - __builtin_offsetof(T, hw));
}

extern "C" {
extern const struct clk_ops clk_divider_ops;
extern const struct clk_ops clk_mux_ops;
extern const struct clk_ops clk_mux_ro_ops;
extern const struct clk_ops clk_gate_ops;
extern const struct clk_ops clk_fixed_rate_ops;
extern const struct clk_ops clk_fixed_factor_ops;
extern const struct clk_ops clk_fractional_divider_ops;

// Registration. clk_register copies the names; __clk_register takes the
// record the provider placed in hw->clk and copies nothing.
struct clk *clk_register(struct device *dev, struct clk_hw *hw);
int __clk_register(struct device *dev, struct clk_hw *hw);
void clk_unregister(struct clk *clk);
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw);
void devm_clk_unregister(struct device *dev, struct clk *clk);

// Read-only accessors for providers; 0 or null for a null clock. Called
// under the prepare lock by the operations.
const char *__clk_get_name(struct clk *clk);
struct clk_hw *__clk_get_hw(struct clk *clk);
u8 __clk_get_num_parents(struct clk *clk);
struct clk *__clk_get_parent(struct clk *clk);
struct clk *clk_get_parent_by_index(struct clk *clk, u8 index);
unsigned int __clk_get_enable_count(struct clk *clk);
unsigned int __clk_get_prepare_count(struct clk *clk);
unsigned long __clk_get_rate(struct clk *clk);
unsigned long __clk_get_accuracy(struct clk *clk);
unsigned long __clk_get_flags(struct clk *clk);
bool __clk_is_prepared(struct clk *clk);
bool __clk_is_enabled(struct clk *clk);
struct clk *__clk_lookup(const char *name);
unsigned long __clk_round_rate(struct clk *clk, unsigned long rate);
long __clk_mux_determine_rate(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
			      struct clk **best_parent_p);
// 1 and a reference (and the owner module pinned), or 0 when the owner is
// going away.
int __clk_get(struct clk *clk);
void __clk_put(struct clk *clk);

struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
				 unsigned long flags, void __iomem *reg, u8 shift, u8 width,
				 u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_divider_table(struct device *dev, const char *name,
				       const char *parent_name, unsigned long flags,
				       void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
				       const struct clk_div_table *table, spinlock_t *lock);
struct clk *clk_register_mux(struct device *dev, const char *name, const char *const *parent_names,
			     u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
			     u8 width, u8 clk_mux_flags, spinlock_t *lock);
struct clk *clk_register_mux_table(struct device *dev, const char *name,
				   const char *const *parent_names, u8 num_parents,
				   unsigned long flags, void __iomem *reg, u8 shift, u32 mask,
				   u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name,
			      unsigned long flags, void __iomem *reg, u8 bit_idx, u8 clk_gate_flags,
			      spinlock_t *lock);
struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
				    unsigned long flags, unsigned long fixed_rate);
struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
						  const char *parent_name, unsigned long flags,
						  unsigned long fixed_rate,
						  unsigned long fixed_accuracy);
struct clk *clk_register_fixed_factor(struct device *dev, const char *name,
				      const char *parent_name, unsigned long flags,
				      unsigned int mult, unsigned int div);
struct clk *clk_register_fractional_divider(struct device *dev, const char *name,
					    const char *parent_name, unsigned long flags,
					    void __iomem *reg, u8 mshift, u8 mwidth, u8 nshift,
					    u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_composite(struct device *dev, const char *name,
				   const char *const *parent_names, int num_parents,
				   struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
				   struct clk_hw *rate_hw, const struct clk_ops *rate_ops,
				   struct clk_hw *gate_hw, const struct clk_ops *gate_ops,
				   unsigned long flags);

// Registers the "clk-lpt" platform driver; the ACPI low-power-subsystem
// set-up then creates its device.
int lpt_clk_init(void);
}
