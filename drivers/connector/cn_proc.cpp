// Process events over the connector. Present form: there is no netlink
// socket yet, so there can be no listener and no message is sent.
#include <varno/cn_proc.h>

extern "C" void proc_id_connector(struct task_struct *, int)
{
}
