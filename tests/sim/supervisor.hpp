#pragma once
// The first process of the namespace: builds the root, then starts the programs the runner asks
// for and reports how they end. Its end (with the runner's) takes every process of the namespace.
#include "sandbox.hpp"

// Link messages. From the runner: "spawn" id env-count env... argv... with stdin, stdout, stderr;
// "signal" id number. To the runner: "ready", "failed" text, "exit" id status.
int run_init(int link, const SandboxOptions& options);
