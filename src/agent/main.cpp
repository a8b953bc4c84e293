/*
 * Hands the command line to agent::Main and returns its status.
 */
#include "agent/agent.h"

int main(int argc, char** argv) { return tolvanic::agent::Main(argc, argv); }
