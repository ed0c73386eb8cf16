// Interim definitions until the queue module lands: the instance number
// from JXINSTANCE and the heartbeat stub. Remove when vys_ipc.cpp and its
// services are in the library.
#include <cstdlib>

int VysHdInstance(int Instance)
{
    static int inst = -1;
    if (Instance >= 0) return inst = Instance;
    if (inst < 0) {
        const char *e = getenv("JXINSTANCE");
        inst = e ? atoi(e) : 0;
        if (inst < 0) inst = 0;
    }
    return inst;
}

int HbsApplDbase(const char *, char **, int *Status, int *Status2, int *Status3)
{
    if (Status) *Status = 20003;
    if (Status2) *Status2 = 20003;
    if (Status3) *Status3 = 20003;
    return 11095;
}
