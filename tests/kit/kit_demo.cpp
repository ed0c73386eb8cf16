// A small demonstration on two test hosts: what each host holds and a TCP
// exchange between them over their link.  Prints what happens; exit 0 when
// every step worked.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "../common/demo.h"
#include "hostkit.h"

using hostkit::Host;

namespace {

using vys_demo::Fail;

// Walks through the kit on two hosts: start them, link them, print what each holds, give each its
// own route file, then send one line over TCP from north to south. A set-up step that fails ends
// main through Fail with its reason. Both hosts are locals of main, so an early return destroys
// them as well.
void Show(const char *HostName, const std::string &Text) { vys_demo::Show(HostName, Text, 6); }

}  // namespace

int main()
{
    if (std::string why = vys_demo::KitReady(); !why.empty()) return Fail(why);
    std::string err;

    Host north = Host::Start("north");
    if (!north.Ok()) return Fail(north.Error());
    Host south = Host::Start("south");
    if (!south.Ok()) return Fail(south.Error());
    printf("\nTwo hosts started, each with its own /etc, /dev/vys, /usr/adm/VYS, /tmp and network.\n");
    if (!hostkit::Net::Link(north, south, "10.77.0.1/24", "10.77.0.2/24", &err)) return Fail(err);
    printf("Link: north 10.77.0.1 <-> south 10.77.0.2\n\n");

    for (Host *h : {&north, &south}) {
        const char *n = h->Name().c_str();
        Show(n, h->Run({"sh", "-c", "echo \"host name $(uname -n), JXROOT $JXROOT\"; ls $JXROOT/bin | tr '\\n' ' '; echo"}).out);
        Show(n, h->Run({"stat", "-c", "%n %U:%G %A", "/dev/vys/sock", "/usr/adm/VYS"}).out);
        Show(n, h->Run({"ip", "-brief", "address", "show", "eth0"}).out);
    }

    printf("\nEach host writes its own /etc/ROUTE-FILE:\n");
    north.WriteFile("/etc/ROUTE-FILE", "# route file of north\n");
    // Both hosts write the same path; reading the two texts back shows that neither write replaced
    // the other.
    south.WriteFile("/etc/ROUTE-FILE", "# route file of south\n");
    Show("north", north.ReadFile("/etc/ROUTE-FILE"));
    Show("south", south.ReadFile("/etc/ROUTE-FILE"));

    printf("\nTCP from north to south:\n");
    hostkit::Proc server = south.Spawn({hostkit::KitProgram("kit_tcp"), "listen", "10.77.0.2", "7001"}, {}, &err);
    if (!server.Valid()) return Fail(err);
    // The connect may start only once the listener has said it is ready, or it could be refused.
    if (!server.WaitOutput("listening", 10000)) return Fail("listener did not start: " + server.Err());
    hostkit::RunResult r =
        north.Run({hostkit::KitProgram("kit_tcp"), "connect", "10.77.0.2", "7001", "hello from north"});
    // Lets the listener finish first, so that its output is complete when printed.
    server.Wait(10000);
    Show("south", server.Out());
    Show("north", r.out);
    // Checked after both outputs are shown, so a failed connect still leaves them to read.
    if (!r.Ok()) return Fail("connect failed: " + r.Describe());
    printf("\nDemo finished; the hosts are stopped and removed.\n");
    return 0;
}
