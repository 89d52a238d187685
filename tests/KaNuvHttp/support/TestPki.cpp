// The client's TLS tests use the platform tests' throw-away PKI: its generator is
// compiled into this test executable as well.
#include "platform/KaSec/TestPki.cpp"
