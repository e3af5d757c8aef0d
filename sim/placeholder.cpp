// Returns zero and touches no state, taking no arguments.
extern "C" int brindlecast_sim_placeholder() { return 0; }
