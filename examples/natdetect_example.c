/*
 * Runs one NAT test with default options, optionally on the interface named by the first argument.
 * It prints the NAT type's text, the listening port and whether that port was reachable.
 */
#include <natdetect_c.h>
#include <stdio.h>
int main(int argc, char** argv) {
    struct natdetect_options opt;
    struct natdetect_result res;
    natdetect_options_init(&opt);
    natdetect_result_init(&res);
    opt.interface_name = argc > 1 ? argv[1] : NULL; /* e.g. eth0; NULL: any */
    if (natdetect_run(&opt, &res) < 0)
        return 1; /* one run, as root */
    printf("%s; port %d reachable: %s\n", natdetect_nat_text(res.raw_nat), res.listen_port,
           res.connection_public ? "yes" : "no");
    return 0;
}
