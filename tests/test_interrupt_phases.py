"""Ctrl-C in the phases that touch every row or every result: result lists
built with the interpreter lock held, copies and conversions of the input,
zero fills, extraction passes. Each row's call is interrupted at several
points of one call, so a phase without a poll shows wherever it lies."""

# name: (set-up that grows with `scale`, the long call, a short call that must then work)
# The phases that run in the binding layer (result assembly, argument conversion).
BINDING_PHASES = {
}

# The phases that run in the library (zero fills, copies, seeding, extraction).
LIBRARY_PHASES = {
}

PHASES = {**BINDING_PHASES, **LIBRARY_PHASES}
