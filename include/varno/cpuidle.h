// The processor-idle framework: one driver describes the idle states of
// the processors, one governor (the highest rated) picks a state each
// time a processor goes idle, and the idle loop enters it through the
// driver and reports back.
//
// Units: latencies and residencies in microseconds, power in milliwatts.
#pragma once

#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/types.h>

struct cpumask;
struct module;
struct cpuidle_device;
struct cpuidle_driver;
struct cpuidle_state_kobj;
struct cpuidle_device_kobj;
struct cpuidle_driver_kobj;

inline constexpr int CPUIDLE_STATE_MAX = 10;
inline constexpr int CPUIDLE_NAME_LEN = 16;
inline constexpr int CPUIDLE_DESC_LEN = 32;

// State flags. Bits 16 to 31 belong to the driver.
inline constexpr unsigned int STATE_TIME_VALID = 0x01; // the measured residency is meaningful
inline constexpr unsigned int STATE_TIMER_STOP = 0x04; // the local timer stops: the broadcast timer stands in
inline constexpr unsigned int STATE_DRIVER_FLAGS_MASK = 0xFFFF0000;

// One idle state of a driver's table. Index 0 of every table is the
// polling state the core installs.
struct cpuidle_state {
	char name[CPUIDLE_NAME_LEN];
	char desc[CPUIDLE_DESC_LEN];
	unsigned int flags;
	unsigned int exit_latency;     // worst-case wake-up latency, µs
	int power_usage;               // mW; -1 for the polling state
	unsigned int target_residency; // the shortest stay worth the state, µs
	bool disabled;                 // disabled for every processor by the driver
	// Enters the state with interrupts off; returns the index really
	// entered or a negative error, with interrupts in either state.
	int (*enter)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
	// Parks an offlined processor in the state; optional.
	int (*enter_dead)(struct cpuidle_device *dev, int index);
};

struct cpuidle_driver {
	const char *name;
	struct module *owner;
	int refcnt;               // users of the driver; cpuidle_driver_lock
	unsigned int bctimer : 1; // some state stops the local timer; cpuidle_driver_lock
	struct cpuidle_state states[CPUIDLE_STATE_MAX];
	int state_count;
	int safe_state_index;     // not used by the core
	struct cpumask *cpumask;  // processors covered; null at registration: every possible one
};

// Per processor and state. `usage` and `time` are written only by the
// owning processor; `disable` by the state's "disable" file.
struct cpuidle_state_usage {
	unsigned long long disable; // non-zero: the user disabled this state here
	unsigned long long usage;   // entries
	unsigned long long time;    // µs spent
};

struct cpuidle_device {
	unsigned int registered : 1;
	unsigned int enabled : 1;
	unsigned int cpu;
	int last_residency; // µs spent in the last idle state
	struct cpuidle_state_usage states_usage[CPUIDLE_STATE_MAX];
	struct cpuidle_state_kobj *kobjs[CPUIDLE_STATE_MAX];
	struct cpuidle_driver_kobj *kobj_driver; // unused: one driver serves every processor
	struct cpuidle_device_kobj *kobj_dev;    // the processor's "cpuidle" directory
	struct list_head device_list;            // in cpuidle_detected_devices; cpuidle_lock
};

struct cpuidle_governor {
	char name[CPUIDLE_NAME_LEN];
	struct list_head governor_list; // in cpuidle_governors; cpuidle_lock
	unsigned int rating;            // the highest rated governor is used
	int (*enable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	void (*disable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	int (*select)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	void (*reflect)(struct cpuidle_device *dev, int index);
	struct module *owner;
};

// The device of each processor, while registered: read by its idle loop.
DECLARE_PER_CPU(struct cpuidle_device *, cpuidle_devices);

extern "C" {
// Drivers.
int cpuidle_register_driver(struct cpuidle_driver *drv);
void cpuidle_unregister_driver(struct cpuidle_driver *drv);
struct cpuidle_driver *cpuidle_get_driver(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
struct cpuidle_driver *cpuidle_driver_ref(void);
void cpuidle_driver_unref(void);

// Devices.
int cpuidle_register_device(struct cpuidle_device *dev);
void cpuidle_unregister_device(struct cpuidle_device *dev);
int cpuidle_enable_device(struct cpuidle_device *dev);
void cpuidle_disable_device(struct cpuidle_device *dev);

// A driver and one device record for each processor of its mask.
int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *coupled_cpus);
void cpuidle_unregister(struct cpuidle_driver *drv);

// Governors.
int cpuidle_register_governor(struct cpuidle_governor *gov);

// The idle loop's entry points, called with interrupts off.
int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index);
void cpuidle_reflect(struct cpuidle_device *dev, int index);
int cpuidle_play_dead(void);

// Taking the framework out of the idle loop's use and back.
void cpuidle_pause_and_lock(void);
void cpuidle_resume_and_unlock(void);
void cpuidle_pause(void);
void cpuidle_resume(void);
void cpuidle_install_idle_handler(void);
void cpuidle_uninstall_idle_handler(void);
// Suspend to idle: selection takes the deepest usable state.
void cpuidle_use_deepest_state(bool enable);
bool cpuidle_disabled(void);
void disable_cpuidle(void);

// The core's polling state, index 0 of every driver's table.
int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
}

// The framework paused and cpuidle_lock held for a scope: the C callers'
// pair cpuidle_pause_and_lock / cpuidle_resume_and_unlock as a guard.
class [[nodiscard]] CpuidlePausedAndLocked {
public:
	CpuidlePausedAndLocked() { cpuidle_pause_and_lock(); }
	~CpuidlePausedAndLocked() { cpuidle_resume_and_unlock(); }
	CpuidlePausedAndLocked(const CpuidlePausedAndLocked &) = delete;
	CpuidlePausedAndLocked &operator=(const CpuidlePausedAndLocked &) = delete;
};
