// The fake gateway as a process, for the namespace scenarios:
//   fake_igd_main ADDRESS EXTERNAL_IP
// serves on ADDRESS (UDP 1900, TCP from the kernel) and reports EXTERNAL_IP as
// its WAN address. Prints "ready" when serving; on SIGTERM or SIGINT prints
// every mapping it holds ("mapping PORT PROTOCOL CLIENT INTERNAL_PORT
// DESCRIPTION") and ends.
#include <signal.h>

#include <cstdio>

#include "support/fake_igd.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS EXTERNAL_IP\n", argv[0]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ndtest::FakeIgdOptions options;
    options.address = argv[1];
    options.externalIp = argv[2];
    options.services = {"urn:schemas-upnp-org:service:WANIPConnection:1"};
    ndtest::FakeIgd igd;
    if (!igd.Start(options)) {
        fprintf(stderr, "cannot serve on %s\n", argv[1]);
        return 1;
    }
    printf("ready http_port=%d\n", igd.HttpPort());
    fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    igd.Stop();
    for (const ndtest::FakeMapping& m : igd.Mappings()) {
        printf("mapping %d %s %s %d %s\n", m.externalPort, m.protocol.c_str(), m.client.c_str(),
               m.internalPort, m.description.c_str());
    }
    printf("requests %zu\n", igd.HttpRequests().size());
    return 0;
}
