// The models whose system images go through the resident framed loader (boot/loader.h): the Q35
// family (Q35, Q28, Q46), a boot image and a monitor each in its own area, and the Q23-A, one
// system image in the driver area.
#pragma once

#include "boot/loader.h"
#include "common/result.h"

namespace dorvanes {

// The Q35 family: the handshake followed by an identify whose status is not examined.
ResultCode Q35Handshake(LoaderSession& session);
// Erase the boot area, then send the boot image whole from its first byte.
ResultCode Q35BootDownload(LoaderSession& session, const LoaderImage& boot);
// Erase the monitor area, then send the monitor image whole from its first byte.
ResultCode Q35MonitorDownload(LoaderSession& session, const LoaderImage& monitor);
// After Q35Handshake: the boot image when ticked, then the monitor when ticked.
ResultCode Q35SystemInit(LoaderSession& session, const TickedImages& images);

// After LoaderHandshake: the Q23-A's system image (`monitor`) as a driver goes; 32 without one.
ResultCode Q23ASystemInit(LoaderSession& session, const TickedImages& images);

}  // namespace dorvanes
