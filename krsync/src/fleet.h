// Runs the syncs of a command line's hosts: one after another, or side by side in child
// processes, each with its own connection to the database and its own short write transaction,
// while every host's line is printed whole and in the order the hosts were given.
#pragma once

// Syncs hosts[0..count) with at most jobs at once; hostId is the alias when one was given,
// else each host as typed. 1 when every host was stored.
int syncHosts(char* const* hosts, int count, const char* alias, int defaultPort, int jobs);
