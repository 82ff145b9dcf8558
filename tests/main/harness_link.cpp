// The in-process server tests use the raw-bytes client of the integration
// harness; this compiles it into their executable too.
#include "integration/harness.cpp"
