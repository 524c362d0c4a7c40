// The help text and the version line of the sync utility.
#pragma once

void doHelp();
void doVersion();
