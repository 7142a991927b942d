# The full security modules, each chosen with "security=": their in-kernel
# suites and the user-space programs that load policy and meet its
# decisions through real system calls.
# TOMOYO
# The policy-file machinery, the query protocol and single collector
# passes with TOMOYO active and its policy not yet loaded (no loader):
# every writer is accepted and the model's lists are set up.
ktest_boot('ktest_tomoyo_io', 'security=tomoyo ktest=tomoyo_io,tomoyo_gc', smp=2,
           expect=[ALL_PASSED], timeout=180)
# The policy files and decisions of real system calls: helper-args is both
# the trigger and the loader, so executing it loads the policy the test
# wrote beforehand.
user_test_boot('tomoyo_policy',
               'only=tomoyo security=tomoyo TOMOYO_trigger=/tests/helper-args TOMOYO_loader=/tests/helper-args',
               timeout=180)
user_test_boot('tomoyo_query',
               'only=tomoyo_query security=tomoyo TOMOYO_trigger=/tests/helper-args TOMOYO_loader=/tests/helper-args',
               timeout=180)
# The policy model with TOMOYO active: interning and updates beside the
# kernel namespace and domain that start-up made (the cases that change
# the shared loaded flag and quotas skip themselves here).
ktest_boot('ktest_tomoyo_model', 'security=tomoyo ktest=tomoyo_model', smp=2,
           expect=['TOMOYO Varno initialized'], timeout=180)
# Its checks with the hooks in force: file names, opens, path-number,
# two-path, mount and network requests and the domains of executions.
ktest_boot('ktest_tomoyo_checks', 'security=tomoyo ktest=tomoyo_checks',
           expect=['TOMOYO Varno initialized', "ERROR: Domain '</tomoyo_kt_named>' not ready.",
                   "ERROR: Domain '<kernel> /kt/learn /tomoyo_kt_unready' not defined."])
# The policy language with TOMOYO active (the suite also runs in
# ktest_all, where it sets the module's tables up itself): every directive
# written and printed back beside the kernel domain start-up made.
ktest_boot('ktest_tomoyo_policy', 'security=tomoyo ktest=tomoyo_policy', smp=2,
           expect=[ALL_PASSED], timeout=180)
# The policy loader runs at the first execution of the trigger, which is
# the test program itself, and its policy decides that program's domains.
user_test_boot('tomoyo_domains', 'only=tomoyo_domains security=tomoyo '
               'TOMOYO_loader=/tests/helper-tomoyo-init TOMOYO_trigger=/tests/tomoyo_domains',
               expect=['Calling /tests/helper-tomoyo-init to load policy. Please wait.'])

# AppArmor
# The policy loader with the module active: rejections and changes are
# audited against the writing task's profile, which is then the root
# namespace's unconfined profile.
ktest_boot('ktest_apparmor_policy_load', 'security=apparmor ktest=apparmor_unpack,apparmor_replace')
# File mediation, path names, the task context, its attributes and the
# domain changes, with the module active so that tasks carry a context.
ktest_boot('ktest_apparmor_file_domain', 'security=apparmor ktest=apparmor_file,apparmor_context,apparmor_domain')
# Domains through the process attributes and exec: attachment by path,
# hats and their tokens, change_profile now and at the next exec.
user_test_boot('apparmor_domains', 'only=apparmor_domains security=apparmor')
# The policy model, DFAs and mediators with the module active: the task
# checks read the tasks' contexts, and policy digests are on.
ktest_boot('ktest_apparmor_model', 'security=apparmor ktest=apparmor_match,apparmor_policy,apparmor_mediation,apparmor_task_mediation')
# Without "security=apparmor" the module stays off and says so; apparmor=0
# keeps it off even when chosen (a zero in another base too).
boot('apparmor_stays_off_unless_chosen', **to_the_end(
    append=CONSOLE,
    expect=['AppArmor: AppArmor disabled by boot time parameter'],
    expect_not=['AppArmor initialized', 'AppArmor Filesystem Enabled'],
    timeout=120))
boot('apparmor_off_by_boot_option', **to_the_end(
    append=CONSOLE + ' security=apparmor apparmor=0x0',
    expect=['AppArmor: AppArmor disabled by boot time parameter'],
    expect_not=['AppArmor initialized'],
    timeout=120))
# Chosen, with the global mode from the boot line: start-up says so and
# the policy tree is published.
boot('apparmor_starts_in_complain_mode', **to_the_end(
    append=CONSOLE + ' security=apparmor apparmor=1 apparmor.mode=complain',
    expect=['AppArmor: AppArmor initialized: complain mode enabled', 'AppArmor: AppArmor Filesystem Enabled'],
    timeout=120))
# The hooks and the policy tree in the kernel, with the module active.
ktest_boot('ktest_apparmor_hooks', 'security=apparmor ktest=apparmor_hooks,apparmorfs')
# Policy files, switches, and a profile loaded, met by exec, replaced
# (complain mode) and removed, through real system calls.
user_test_boot('apparmor_policy_and_confinement', 'only=apparmor security=apparmor', timeout=300)
# Conditions on an execution's arguments and environment decide real
# execve() calls; loading the policy starts enforcement with its messages.
user_test_boot('tomoyo_conditions',
               'only=tomoyo_conditions security=tomoyo TOMOYO_trigger=/tests/helper-args TOMOYO_loader=/tests/helper-args',
               expect=['TOMOYO: 2[.]5[.]0', 'Mandatory Access Control activated[.]'], timeout=180)
# A loader that defines no profile: enforcement does not start, the
# system stops and says why.
boot('tomoyo_undefined_profile_stops', initrd=USER_TESTS_CPIO,
     append=CONSOLE + ' only=tomoyo_domains security=tomoyo '
     'TOMOYO_loader=/tests/helper-args TOMOYO_trigger=/tests/tomoyo_domains',
     expect=['TOMOYO: 2[.]5[.]0',
             "Profile 0 [(]used by '<kernel>'[)] is not defined[.]",
             'Userland tools for TOMOYO 2[.]5 must be installed and policy must be initialized[.]',
             'TOMOYO pages of the varno documentation',
             'Kernel panic - not syncing: STOP!'],
     expect_not=['Mandatory Access Control activated'],
     stop_on=PANIC_END, timeout=180)
# Profiles of an unknown version: enforcement does not start either.
boot('tomoyo_unknown_profile_version_stops', initrd=USER_TESTS_CPIO,
     append=CONSOLE + ' only=tomoyo_profile_version security=tomoyo '
     'TOMOYO_loader=/tests/helper-args TOMOYO_trigger=/tests/helper-args',
     expect=['TOMOYO: 2[.]5[.]0',
             'Profile version 1 is not supported[.]',
             'Userland tools for TOMOYO 2[.]5 must be installed and policy must be initialized[.]',
             'Kernel panic - not syncing: STOP!'],
     expect_not=['Mandatory Access Control activated', 'is not defined'],
     stop_on=PANIC_END, timeout=180)
# Without a loader program the trigger's execution says so and nothing is
# enforced (the test program then finds no policy files to check).
user_test_boot('tomoyo_no_loader', 'only=tomoyo_domains security=tomoyo '
               'TOMOYO_loader=/tests/no-such-loader TOMOYO_trigger=/tests/tomoyo_domains',
               expect=['Not activating Mandatory Access Control as /tests/no-such-loader does not exist.'])
# SEVarno
# The policy database on private images built by the test policy writer.
ktest_boot('ktest_sevarno_policydb', 'ktest=sevarno_policydb', timeout=300)
# The security server on the active policy: decisions, constraint denials,
# unknown classes, reloads keeping SIDs, boolean commits, lookups, audit
# rules and the status page, then SID conversions and label computation
# (permissive: the policies are the tests').
ktest_boot('ktest_sevarno_server', 'security=sevarno ktest=sevarno_services,sevarno_label', smp=2)
# Start-up: chosen with "security=sevarno", the module says so and starts
# permissive; without it no SEVarno line appears at all.
boot('sevarno_starts_when_chosen', **to_the_end(
    append=CONSOLE + ' loglevel=8 security=sevarno',
    expect=['SEVarno:  Initializing[.]', 'SEVarno:  Starting in permissive mode'],
    expect_not=['SEVarno:  Disabled at boot', 'SEVarno:  Starting in enforcing mode'],
    timeout=120))
boot('sevarno_stays_off_unless_chosen', **to_the_end(
    append=CONSOLE + ' loglevel=8',
    expect_not=['SEVarno'],
    timeout=120))
# "enforcing=": a number in any base decides the start mode; a word that
# is no number leaves the default (permissive).
for words, mode, other in (('enforcing=1', 'enforcing', 'permissive'),
                           ('enforcing=0x0', 'permissive', 'enforcing'),
                           ('enforcing=yes', 'permissive', 'enforcing')):
    boot('sevarno_' + words.replace('=', '_'), **to_the_end(
        append=CONSOLE + ' loglevel=8 security=sevarno ' + words,
        expect=['SEVarno:  Initializing[.]', 'SEVarno:  Starting in ' + mode + ' mode'],
        expect_not=['SEVarno:  Starting in ' + other + ' mode'],
        timeout=120))
# The access vector cache with the module active (no policy: the decisions
# are the tests' own): hits, misses, reclaim, resets and old decisions,
# the permissive grant reported once, the strict flag and the avc records;
# the network label caches: bucket limits, missing interfaces, resets.
ktest_boot('ktest_sevarno_avc', 'security=sevarno ktest=sevarno_avc,sevarno_netcache', smp=2)
# The control file system: the tree, a policy loaded, enforcing, booleans,
# classes, capabilities, the query transactions, the status page, the
# policy read back, the cache's files and the errors of bad writes.
user_test_boot('sevarno_fs', 'only=sevarno_fs security=sevarno', smp=2)
# The security server's SID conversions and label computation on the
# active policy, which the suite loads.
ktest_boot('ktest_sevarno_context', 'security=sevarno ktest=sevarno_label')
# The security server's data structures alone (they also run in ktest_all):
# bitmaps, hash and symbol tables, the access vector table, conditional
# policy and the SID table, on private tables; two processors, so that the
# SID table's racing lookups run side by side.
ktest_boot('ktest_sevarno_data',
           'ktest=sevarno_ebitmap,sevarno_hashtab,sevarno_avtab,sevarno_cond,sevarno_sidtab',
           smp=2, timeout=180)
# The process, file and IPC hooks: cases no user program reaches, with a
# small policy of the suite's own.
ktest_boot('ktest_sevarno_hooks', 'security=sevarno ktest=sevarno_hooks')
# The same hooks met through system calls, each program under a policy of
# its own, enforced.
user_test_boot('sevarno_task', 'only=sevarno_task security=sevarno', timeout=240)
user_test_boot('sevarno_file', 'only=sevarno_file security=sevarno', timeout=240)
user_test_boot('sevarno_ipc', 'only=sevarno_ipc security=sevarno', timeout=240)
# Without the module the three programs find nothing to check.
user_test_boot('sevarno_hooks_inactive', 'only=sevarno_task,sevarno_file,sevarno_ipc', timeout=240)
# The network hooks with a test policy loaded: packet parsing, receive,
# forward and send checks, connection labels, IPsec contexts and labels,
# netlink message permissions.
ktest_boot('ktest_sevarno_net_hooks', 'security=sevarno ktest=sevarno_net_hooks')
# Socket checks through real system calls on the loopback interface.
user_test_boot('sevarno_net', 'only=sevarno_net security=sevarno')
# Object labels and mount options with the module active: the attribute
# interfaces, the mount-data grammar, options refused before the first
# policy load, then (the suite loads its own policy) labels from
# attributes, fs_use and the proc genfs rules, the inodes that waited for
# their superblock, and second mounts, remounts and the mount table.
ktest_boot('ktest_sevarno_labels', 'security=sevarno ktest=sevarno_labels')
# The mount options, file labels and notifications through system calls.
user_test_boot('sevarno_mount', 'only=sevarno_mount security=sevarno')
# The module's device-level start-up is one initcall that runs its steps
# in their fixed order (the packet hooks first); none of the steps is an
# initcall of its own.
boot('sevarno_device_initcall', **to_the_end(
    append=CONSOLE + ' loglevel=8 initcall_debug security=sevarno',
    expect=['SEVarno:  Starting in permissive mode', 'calling  sevarno_device_init',
            'SEVarno:  Registering netfilter hooks', 'initcall sevarno_device_init[^ ]* returned 0 '],
    expect_not=['calling  (sevarno_nf_ip_init|init_sel_fs|selnl_init|sel_netif_init|sel_netnode_init|'
                'sel_netport_init|aurule_init)'],
    timeout=180))
