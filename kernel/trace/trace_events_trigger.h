// Event triggers: actions attached to one event of one instance, run when
// the event is hit, written into the event's "trigger" file.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/list.h>
#include <varno/types.h>

struct event_filter;
struct file_operations;
struct seq_file;
struct event_trigger_data;

// The operations of one kind of trigger.
struct event_trigger_ops {
	void (*func)(struct event_trigger_data *data); // the action
	int (*init)(struct event_trigger_ops *ops, struct event_trigger_data *data);
	void (*free)(struct event_trigger_ops *ops, struct event_trigger_data *data);
	int (*print)(struct seq_file *m, struct event_trigger_ops *ops, struct event_trigger_data *data);
};

// One command word of the trigger file.
struct event_command {
	struct list_head list; // on trigger_commands, newest first (trigger_cmd_mutex)
	const char *name;
	enum event_trigger_type trigger_type;
	bool post_trigger; // runs after the record is committed
	// Parses one line: `glob` is the command word as written ("!" kept),
	// `param` what follows its separator, or none.
	int (*func)(struct event_command *cmd_ops, struct ftrace_event_file *file, char *glob, char *cmd,
		    char *param);
	int (*reg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
		   struct ftrace_event_file *file);
	void (*unreg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
		      struct ftrace_event_file *file);
	int (*set_filter)(char *filter_str, struct event_trigger_data *data, struct ftrace_event_file *file);
	struct event_trigger_ops *(*get_trigger_ops)(char *cmd, char *param);
};

// One attached trigger, on its event file's `triggers` list. Probes read
// the list and the filter under RCU-sched; both are freed only after a
// scheduler grace period.
struct event_trigger_data {
	unsigned long count; // runs left; all ones: unlimited
	int ref;	     // holders; freed at 0 (event_mutex)
	struct event_trigger_ops *ops;
	struct event_command *cmd_ops;
	struct event_filter *filter;
	char *filter_str; // the text after "if"
	void *private_data;
	struct list_head list;
};

// What an enable_event or disable_event trigger switches.
struct enable_trigger_data {
	struct ftrace_event_file *file;
	bool enable;
};

inline constexpr unsigned long TRIGGER_COUNT_UNLIMITED = ~0UL;

extern "C" {
// The "trigger" file of every event.
extern const struct file_operations event_trigger_fops;

// Runs one line written to an event's trigger file, blanks stripped
// (event_mutex held): 0 or the error of the write.
int event_trigger_command(struct ftrace_event_file *file, char *buff);
int register_event_command(struct event_command *cmd);
int unregister_event_command(struct event_command *cmd);
int register_trigger_cmds(void);
int register_event_function_cmds(void);
int set_trigger_filter(char *filter_str, struct event_trigger_data *trigger_data,
		       struct ftrace_event_file *file);
int trace_event_trigger_enable_disable(struct ftrace_event_file *file, int trigger_enable);
void update_cond_flag(struct ftrace_event_file *file);
void trigger_data_free(struct event_trigger_data *data);
}
