// The boot task.
#include <varno/sched.h>

extern "C" {
struct task_struct init_task = {0, 0, 0, "swapper"};
}
