# The full security modules, each chosen with "security=": their in-kernel
# suites and the user-space programs that load policy and meet its
# decisions through real system calls.

# TOMOYO
# Its checks with the hooks in force: file names, opens, path-number,
# two-path, mount and network requests and the domains of executions.
ktest_boot('ktest_tomoyo_checks', 'security=tomoyo ktest=tomoyo_checks',
           expect=['TOMOYO Varno initialized'])
# The policy loader runs at the first execution of the trigger, which is
# the test program itself, and its policy decides that program's domains.
user_test_boot('tomoyo_domains', 'only=tomoyo_domains security=tomoyo '
               'TOMOYO_loader=/tests/helper-tomoyo-init TOMOYO_trigger=/tests/tomoyo_domains',
               expect=['Calling /tests/helper-tomoyo-init to load policy. Please wait.'])
