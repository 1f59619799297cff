# A test whose body throws an error it does not expect.
tcltest::test erroring-1 {a body that throws} -body {
    error "thrown on purpose"
} -result {}
