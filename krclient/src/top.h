// Top mode: who used the traffic of a range, the largest applications or remote hosts first.
#pragma once

// Prints the range, a table of the -n (10) largest of the -k kind with down, up and total, the
// other and not-attributed shares and the coverage; 1, or 0 when it cannot be read.
int doKrClientTop();
