# Passes: the driver must exit 0.
tcltest::test passing-1 {a test that passes} -body {
    expr {1 + 1}
} -result 2
