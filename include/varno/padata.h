// Parallel processing with ordered completion: objects spread over the
// processors of a parallel mask for an expensive step, then handed to a
// serial step in the order they were submitted, on the processor the
// submitter chose.
#pragma once

#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

// Mask types of padata_set_cpumask, padata_add_cpu, padata_remove_cpu and
// the change notification.
inline constexpr int PADATA_CPU_SERIAL = 0x01;
inline constexpr int PADATA_CPU_PARALLEL = 0x02;

// Instance flags.
inline constexpr u8 PADATA_INIT = 1;
inline constexpr u8 PADATA_RESET = 2;
inline constexpr u8 PADATA_INVALID = 4;

// Objects in flight per instance at most.
inline constexpr int MAX_OBJ_NUM = 1000;

struct parallel_data;

// Embedded by the user in each object.
struct padata_priv {
	struct list_head list; // in a queue, under that queue's lock
	struct parallel_data *pd;
	int cb_cpu;
	int info;
	void (*parallel)(struct padata_priv *padata);
	void (*serial)(struct padata_priv *padata);
	// The processor of the parallel step: the object waits on its
	// reorder list, wherever padata_do_serial is called from.
	int cpu;
};

struct padata_list {
	struct list_head list;
	spinlock_t lock; // guards list
};

// Per processor of the parallel mask.
struct padata_parallel_queue {
	struct padata_list parallel; // waiting for the parallel step here
	struct padata_list reorder;  // through it, in sequence order
	struct parallel_data *pd;
	struct work_struct work;
	atomic_t num_obj;
	int cpu_index; // the processor's position in the parallel mask
};

// Per processor of the serial mask.
struct padata_serial_queue {
	struct padata_list serial;
	struct work_struct work;
	struct parallel_data *pd;
};

struct padata_cpumask {
	struct cpumask pcpu;
	struct cpumask cbcpu;
};

// The internal data, replaced as a whole when masks or online processors
// change.
struct parallel_data {
	struct padata_instance *pinst;
	struct padata_parallel_queue *pqueue; // per-CPU
	struct padata_serial_queue *squeue;   // per-CPU
	atomic_t reorder_objects;
	atomic_t refcnt;
	atomic_t seq_nr;
	struct padata_cpumask cpumask;
	spinlock_t lock; // held by the one processor releasing objects in order
	unsigned int processed;
	struct timer_list timer;
};

struct padata_instance {
	struct notifier_block cpu_notifier;
	struct workqueue_struct *wq;
	struct parallel_data *pd; // replaced under RCU
	struct padata_cpumask cpumask;
	struct blocking_notifier_head cpumask_change_notifier;
	struct kobject kobj;
	struct mutex lock; // serialises the control operations
	u8 flags;
};

extern "C" {
struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq);
struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
				     const struct cpumask *cbcpumask);
void padata_free(struct padata_instance *pinst);
int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu);
void padata_do_serial(struct padata_priv *padata);
int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, const struct cpumask *cpumask);
int padata_set_cpumasks(struct padata_instance *pinst, const struct cpumask *pcpumask,
			const struct cpumask *cbcpumask);
int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_start(struct padata_instance *pinst);
void padata_stop(struct padata_instance *pinst);
int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
}
