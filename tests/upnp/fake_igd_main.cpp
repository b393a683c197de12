// The fake gateway as a process, for the namespace scenarios:
//   fake_igd_main ADDRESS EXTERNAL_IP
// serves on ADDRESS (UDP 1900, TCP from the kernel) and reports EXTERNAL_IP as
// its WAN address. Prints "ready" when serving; on SIGTERM or SIGINT prints
// every mapping it holds ("mapping PORT PROTOCOL CLIENT INTERNAL_PORT
// DESCRIPTION") and ends.
//   fake_igd_main --group ADDRESS EXTERNAL_IP
// is the same gateway, also in the SSDP multicast group on ADDRESS's
// interface: another device on a LAN, heard by the multicast search. It
// answers 100 ms after each search, as devices that wait a random time up to
// the search's MX do.
//   fake_igd_main --flood COPIES ADDRESS
// is no gateway but a LAN device on ADDRESS's interface, in the SSDP multicast
// group, that answers every search it hears with COPIES datagrams (32 a
// millisecond, the pace of a busy LAN); on
// SIGTERM or SIGINT it prints how many searches it answered ("searches N").
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fake_igd.h"

int main(int argc, char** argv) {
    bool flood = argc == 4 && strcmp(argv[1], "--flood") == 0;
    bool group = argc == 4 && strcmp(argv[1], "--group") == 0;
    if (argc != 3 && !flood && !group) {
        fprintf(stderr, "usage: %s [--group] ADDRESS EXTERNAL_IP | --flood COPIES ADDRESS\n", argv[0]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ndtest::FakeIgdOptions options;
    if (flood) {
        options = ndtest::FakeIgdOptions::FloodingDevice(atoi(argv[2]));
        options.address = argv[3];
        options.joinGroup = true;
    } else {
        options.address = argv[group ? 2 : 1];
        options.externalIp = argv[group ? 3 : 2];
        options.services = {"urn:schemas-upnp-org:service:WANIPConnection:1"};
        options.joinGroup = group;
        options.ssdpDelayMs = group ? 100 : 0;
    }
    ndtest::FakeIgd igd;
    if (!igd.Start(options)) {
        fprintf(stderr, "cannot serve on %s\n", options.address.c_str());
        return 1;
    }
    printf("ready http_port=%d\n", igd.HttpPort());
    fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    igd.Stop();
    if (flood) {
        int searches = 0;
        for (const std::string& request : igd.SsdpRequests()) {
            searches += request.compare(0, 9, "M-SEARCH ") == 0 ? 1 : 0;  // not the NOTIFYs it heard
        }
        printf("searches %d\n", searches);
        return 0;
    }
    for (const ndtest::FakeMapping& m : igd.Mappings()) {
        printf("mapping %d %s %s %d %s\n", m.externalPort, m.protocol.c_str(), m.client.c_str(),
               m.internalPort, m.description.c_str());
    }
    printf("requests %zu\n", igd.HttpRequests().size());
    return 0;
}
