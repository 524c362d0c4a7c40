// Whether the capture is counting, on which adapters and through which backend, as JSON for the
// monitor page, with the time of the newest sample of this computer.
#pragma once

void processCaptureRequest(int fd);
