// krclient's version line and its help text.
#pragma once

void doKrClientVersion();
void doHelp();
