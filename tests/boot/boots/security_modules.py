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
# Without a loader program the trigger's execution says so and nothing is
# enforced (the test program then finds no policy files to check).
user_test_boot('tomoyo_no_loader', 'only=tomoyo_domains security=tomoyo '
               'TOMOYO_loader=/tests/no-such-loader TOMOYO_trigger=/tests/tomoyo_domains',
               expect=['Not activating Mandatory Access Control as /tests/no-such-loader does not exist.'])
