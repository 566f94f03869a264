// A TerminalLink over a ScriptedTransport, with its clock, host and context.
#pragma once

#include <memory>

#include "common/job_context.h"
#include "jobs/link_messages.h"
#include "link/terminal_link.h"
#include "support/recording_host.h"
#include "support/scripted_transport.h"

namespace dorvanes::test {

inline constexpr char kScriptedDevice[] = "/dev/scripted0";

struct LinkRig {
    LinkRig() : link(clock, context.stopRequested, Ports(), MakeWire(*this)) {
        link.SetEvents(&events);
    }

    // Opens COM1 (the scripted device) at 115200; the script starts at virtual time 0.
    void Open() {
        link.LinkOpen("COM1", 115200);
        clock = VirtualClock();
    }

    VirtualClock clock;
    RecordingHost host;
    JobContext context{host, clock};
    // The link's failures shown to the operator as the jobs show them.
    OperatorLinkEvents events{host};
    ScriptedTransport* wire = nullptr;  // owned by the link
    TerminalLink link;

  private:
    static PortTable Ports() {
        PortTable ports;
        ports.Override(1, kScriptedDevice);
        return ports;
    }
    static std::unique_ptr<Transport> MakeWire(LinkRig& rig) {
        auto wire = std::make_unique<ScriptedTransport>(rig.clock);
        rig.wire = wire.get();
        return wire;
    }
};

}  // namespace dorvanes::test
