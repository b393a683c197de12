// natdetect-standin: the stand-in services as a program, for the namespace
// scenarios. Options (all may be repeated where it makes sense):
//   --listen ADDR[:PORT]  --addr-mode MODE  --conn-status N  --no-connect
//   --connect-from ADDR   --junk  --key KEY  --log FILE  --report OUTCOME
// Serves until it is ended by a signal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_service.h"

int main(int argc, char** argv) {
    SStandinOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (opt == "--no-connect") {
            options.connectBack = false;
        } else if (opt == "--junk") {
            options.junk = true;
        } else if (value == nullptr) {
            fprintf(stderr, "standin: %s needs a value\n", opt.c_str());
            return 2;
        } else if (opt == "--listen") {
            options.listen.push_back(value), ++i;
        } else if (opt == "--addr-mode") {
            options.addrMode = value, ++i;
        } else if (opt == "--conn-status") {
            options.connStatus = atoi(value), ++i;
        } else if (opt == "--connect-from") {
            (strchr(value, ':') != nullptr ? options.connectFrom6 : options.connectFrom4) = value, ++i;
        } else if (opt == "--key") {
            options.key = value, ++i;
        } else if (opt == "--log") {
            options.logFile = value, ++i;
        } else if (opt == "--report") {
            options.report = value, ++i;
        } else {
            fprintf(stderr, "standin: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    CStandinService service(options);
    if (!service.Open()) {
        return 1;
    }
    fprintf(stderr, "standin: ready\n");
    service.Serve();
    return 0;
}
