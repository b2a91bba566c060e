// An application that reaches for a library internal: PROBE_HEADER must not be found on the
// kit's public include path.
#include PROBE_HEADER

int main() { return 0; }
