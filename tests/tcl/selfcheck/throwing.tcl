# A suite whose source throws after a passing test.
tcltest::test throwing-1 {a test that passes} -body {
    expr {1 + 1}
} -result 2
error "suite broken on purpose"
