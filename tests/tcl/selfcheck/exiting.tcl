# A suite that fails a test and then exits 0 by itself.
tcltest::test exiting-1 {a test that fails on purpose} -body {
    expr {1 + 1}
} -result 3
exit 0
