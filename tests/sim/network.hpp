#pragma once
// The network the programs see: by default one of the runner's own, so that the daemon's port
// 4000 and the ports of its destinations never meet another program's.

// Moves the calling process into a new network namespace with loopback up. When the host has
// an interface with a hardware address, "eth0" and "eth1", the two ends of a veth pair, carry
// the address of the first such one, so that the daemon's system page shows a host address.
void enter_private_network();
