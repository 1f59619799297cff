# A suite with one deliberately failing test: the driver must report it.
tcltest::test selfcheck-1 {a test that fails on purpose} -body {
    expr {1 + 1}
} -result 3
