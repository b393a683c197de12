/* The C interface from C, run by run_in_lab.sh inside a namespace of its own:
 * the stand-in (or natdetect-server) answers on [::1]:80 under the name in
 * ND_LAB_ADDR_URL / ND_LAB_CONNECT_URL, signing key ND_LAB_KEY. The NAT_*
 * environment points at a name that resolves nowhere with a wrong key, so a
 * run reaches the services only through the options.
 *
 *   capi_test     exit 0 when every check holds, 1 otherwise
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "natdetect_c.h"

static int g_failures = 0;

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            g_failures++;                                                   \
        }                                                                   \
    } while (0)

static const char* Env(const char* name) {
    const char* value = getenv(name);
    if (value == NULL || value[0] == '\0') {
        fprintf(stderr, "capi_test: %s is not set (run through run_in_lab.sh)\n", name);
        exit(2);
    }
    return value;
}

/* What the log callback saw. */
struct SCapture {
    char text[65536];
    size_t length;
    int lines;
    int bad_lines; /* not ending in exactly one newline */
    int nested_result;
};

static void Capture(const char* line, size_t length, void* user) {
    struct SCapture* capture = (struct SCapture*)user;
    if (length == 0 || line[length - 1] != '\n' || memchr(line, '\n', length - 1) != NULL) {
        capture->bad_lines++;
    }
    if (capture->length + length < sizeof(capture->text)) {
        memcpy(capture->text + capture->length, line, length);
        capture->length += length;
        capture->text[capture->length] = '\0';
    }
    if (capture->lines++ == 0) {
        /* a run started from the callback must be refused */
        struct natdetect_options options;
        struct natdetect_result result;
        natdetect_options_init(&options);
        natdetect_result_init(&result);
        capture->nested_result = natdetect_run(&options, &result);
    }
}

/* Wrong guards and missing arguments: no run, the result left as it was. */
static void TestGuards(void) {
    struct {
        const char* name;
        uint32_t options_size_delta;
        uint32_t options_abi;
        uint32_t result_size_delta;
        uint32_t result_abi;
    } cases[] = {
        {"options smaller", (uint32_t)-8, NATDETECT_ABI_VERSION, 0, NATDETECT_ABI_VERSION},
        {"options larger", 8, NATDETECT_ABI_VERSION, 0, NATDETECT_ABI_VERSION},
        {"options newer", 0, NATDETECT_ABI_VERSION + 1, 0, NATDETECT_ABI_VERSION},
        {"result smaller", 0, NATDETECT_ABI_VERSION, (uint32_t)-4, NATDETECT_ABI_VERSION},
        {"result older", 0, NATDETECT_ABI_VERSION, 0, 0},
    };
    size_t i;
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        struct natdetect_options options;
        struct natdetect_result result;
        natdetect_options_init(&options);
        natdetect_result_init(&result);
        options.struct_size += cases[i].options_size_delta;
        options.abi_version = cases[i].options_abi;
        result.struct_size += cases[i].result_size_delta;
        result.abi_version = cases[i].result_abi;
        result.hint = 77;
        if (natdetect_run(&options, &result) != NATDETECT_ERR_ABI || result.hint != 77) {
            fprintf(stderr, "FAIL guard case: %s\n", cases[i].name);
            g_failures++;
        }
    }
    {
        struct natdetect_options options;
        struct natdetect_result result;
        natdetect_options_init(&options);
        natdetect_result_init(&result);
        CHECK(natdetect_run(NULL, &result) == NATDETECT_ERR_ARGUMENT);
        CHECK(natdetect_run(&options, NULL) == NATDETECT_ERR_ARGUMENT);
    }
    CHECK(strcmp(natdetect_version(), NATDETECT_VERSION) == 0);
    CHECK(natdetect_abi_version() == NATDETECT_ABI_VERSION);
    CHECK(natdetect_struct_size(0) == sizeof(struct natdetect_options));
    CHECK(natdetect_struct_size(1) == sizeof(struct natdetect_result));
    CHECK(natdetect_struct_size(2) == 0);
}

static void TestTexts(void) {
    int code;
    for (code = -1; code <= 7; ++code) {
        CHECK(strcmp(natdetect_nat_text(code), "unknown") != 0);
    }
    for (code = 0; code <= 6; ++code) {
        CHECK(strcmp(natdetect_hint_text(code), "unknown") != 0);
    }
    CHECK(strcmp(natdetect_nat_text(3), "port-restricted cone NAT") == 0);
    CHECK(strcmp(natdetect_nat_text(8), "unknown") == 0);
    CHECK(strcmp(natdetect_hint_text(-1), "unknown") == 0);
    CHECK(strcmp(natdetect_map_method_text(NATDETECT_MAP_UPNP), "upnp") == 0);
    CHECK(strcmp(natdetect_map_method_text(NATDETECT_MAP_NATPMP), "natpmp") == 0);
    CHECK(strcmp(natdetect_map_method_text(4), "unknown") == 0);
    CHECK(strcmp(natdetect_mapping_text(NATDETECT_MAPPING_NO_NAT), "no-nat") == 0);
    CHECK(strcmp(natdetect_mapping_text(NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT), "address-and-port-dependent") == 0);
    CHECK(strcmp(natdetect_mapping_text(-1), "unknown") == 0);
    CHECK(strcmp(natdetect_filtering_text(NATDETECT_FILTERING_ENDPOINT_INDEPENDENT), "endpoint-independent") == 0);
    CHECK(strcmp(natdetect_filtering_text(NATDETECT_MAPPING_NO_NAT), "unknown") == 0);
    CHECK(strcmp(natdetect_host_firewall_text(NATDETECT_FIREWALL_OPENED), "opened") == 0);
    CHECK(strcmp(natdetect_p2p_text(NATDETECT_P2P_HOLE_PUNCHING), "hole-punching") == 0);
    CHECK(strncmp(natdetect_advice_text(NATDETECT_ADVICE_CGNAT), "A carrier-grade NAT", 19) == 0);
    CHECK(strcmp(natdetect_advice_text(NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_UDP_BLOCKED), "unknown") == 0);
    CHECK(strcmp(natdetect_advice_text(0), "unknown") == 0);
}

static void FillServices(struct natdetect_options* options) {
    options->addr_url = Env("ND_LAB_ADDR_URL");
    options->connect_url = Env("ND_LAB_CONNECT_URL");
    options->sign_key = Env("ND_LAB_KEY");
    options->stun_fallback_ip = "";
}

/* An IPv6 run against the services: the connection comes from ::1, a LAN
 * address, so the hint is 6 and the final code stays unclassified. */
static void TestRunWithOptions(int port) {
    static char log[65536];
    static struct SCapture capture;
    struct natdetect_options options;
    struct natdetect_result result;
    const char* envAddr = getenv("NAT_ADDR_URL");
    natdetect_options_init(&options);
    natdetect_result_init(&result);
    FillServices(&options);
    options.interface_name = "lo";
    options.port = port;
    options.ipv6 = 1;
    options.log_buffer = log;
    options.log_buffer_size = sizeof(log);
    options.log_callback = Capture;
    options.log_user = &capture;

    CHECK(natdetect_run(&options, &result) == 6);
    CHECK(result.hint == 6);
    CHECK(result.nat == -1);
    CHECK(result.raw_nat == -1);
    CHECK(result.ipv6 == 1);
    CHECK(strcmp(result.local_ip, "") == 0);
    CHECK(strcmp(result.public_ip, "::1") == 0);
    CHECK(result.listen_port == port);
    CHECK(result.external_port == port);
    CHECK(result.map_method == NATDETECT_MAP_NONE);
    CHECK(result.upnp_levels == 0);
    CHECK(result.mapped_port == 0);
    CHECK(result.connection_arrived == 1);
    CHECK(result.connection_public == 0);
    CHECK(strcmp(result.connection_from, "::1") == 0);
    CHECK(result.connection_from_port > 0);
    CHECK(result.duration_ms >= 0 && result.duration_ms < 60000);
    /* an IPv6 run: no STUN test; reached, but from a LAN address */
    CHECK(result.mapping == NATDETECT_MAPPING_UNKNOWN);
    CHECK(result.filtering == NATDETECT_FILTERING_UNKNOWN);
    CHECK(result.port_preserved == -1 && result.hairpin == -1 && result.udp_blocked == -1);
    CHECK(result.cgnat == 0 && result.double_nat == 0);
    CHECK(result.p2p == NATDETECT_P2P_UNKNOWN);

    /* the whole log in the buffer, the same lines through the callback */
    CHECK(result.log_truncated == 0);
    CHECK(result.log_length == strlen(log));
    CHECK(result.log_length > 0 && log[result.log_length - 1] == '\n');
    CHECK(strncmp(log + 24, "Build at", 8) == 0);
    CHECK(strstr(log, "Accept connection from lanip ::1_") != NULL);
    CHECK(strstr(log, Env("ND_LAB_KEY")) == NULL);
    CHECK(capture.length == result.log_length && strcmp(capture.text, log) == 0);
    CHECK(capture.bad_lines == 0);
    CHECK(capture.lines > 3);
    CHECK(capture.nested_result == NATDETECT_ERR_BUSY);

    /* the caller's environment is as it was */
    CHECK(envAddr != NULL && getenv("NAT_ADDR_URL") != NULL && strcmp(envAddr, getenv("NAT_ADDR_URL")) == 0);
}

/* Small buffers: whole lines only, always terminated, never beyond size. */
static void TestLogBuffers(int port) {
    static const size_t sizes[] = {1, 30, 200, 2000};
    size_t i;
    for (i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        char buffer[2100];
        struct SCapture* full = (struct SCapture*)calloc(1, sizeof(struct SCapture));
        struct natdetect_options options;
        struct natdetect_result result;
        size_t used;
        natdetect_options_init(&options);
        natdetect_result_init(&result);
        FillServices(&options);
        options.port = port;
        options.ipv6 = 1;
        memset(buffer, 'x', sizeof(buffer));
        options.log_buffer = buffer;
        options.log_buffer_size = sizes[i];
        options.log_callback = Capture;
        options.log_user = full;
        CHECK(natdetect_run(&options, &result) >= 0);
        used = strlen(buffer);
        CHECK(used < sizes[i]);
        CHECK(buffer[sizes[i]] == 'x');
        CHECK(result.log_truncated == (used < result.log_length));
        CHECK(result.log_truncated == 1 || sizes[i] == 2000);
        CHECK(used == 0 || buffer[used - 1] == '\n');
        CHECK(strncmp(buffer, full->text, used) == 0);
        /* no further whole line would have fitted */
        if (result.log_truncated) {
            const char* next = strchr(full->text + used, '\n');
            CHECK(next != NULL && (size_t)(next - full->text) + 1 > sizes[i] - 1);
        }
        free(full);
    }
}

/* Fields left NULL: the environment (a name that resolves nowhere) is used,
 * and nothing of the earlier run's options is left over. */
static void TestUnsetFieldsUseTheEnvironment(void) {
    struct natdetect_options options;
    struct natdetect_result result;
    natdetect_options_init(&options);
    natdetect_result_init(&result);
    options.ipv6 = 1;
    CHECK(natdetect_run(&options, &result) == 3);
    CHECK(strcmp(result.public_ip, "") == 0);
    CHECK(result.external_port == 0);
    CHECK(result.connection_arrived == 0);
    CHECK(result.listen_port >= 1024 && result.listen_port <= 4023);
}

int main(void) {
    TestGuards();
    TestTexts();
    TestRunWithOptions(3471);
    TestLogBuffers(3472);
    TestUnsetFieldsUseTheEnvironment();
    if (g_failures != 0) {
        fprintf(stderr, "capi_test: %d check(s) failed\n", g_failures);
        return 1;
    }
    printf("capi_test: every check holds\n");
    return 0;
}
