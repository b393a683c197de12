/* The C interface from C, run by run_in_lab.sh inside a namespace of its own:
 * the stand-in (or natdetect-server) answers on [::1]:80 under the name
 * ND_LAB_HOST (in ND_LAB_ADDR_URL / ND_LAB_CONNECT_URL), signing key
 * ND_LAB_KEY. The NAT_* environment points at a name that resolves nowhere
 * with a wrong key, so a run reaches the services only through the options.
 *
 * Besides the results, it holds the library to what it may do to its caller:
 * nothing on standard output, the caller's signal actions and mask as they
 * were after a run, and a signal during a run handed to the caller's own
 * handler once the run's rule is gone (a fault too, on the thread's alternate
 * signal stack, as a Go program has it).
 *
 *   capi_test     prints "capi_test: every check holds" and exits 0 when
 *                 every check holds, exits 1 otherwise
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "natdetect_c.h"

extern char** environ;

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

/* ---- the namespace's ip6tables, usable inside signal handlers */

static char g_ip6tables[256];

static void FindIp6tables(void) {
    static const char* const dirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
    size_t i;
    for (i = 0; i < sizeof(dirs) / sizeof(dirs[0]); ++i) {
        snprintf(g_ip6tables, sizeof(g_ip6tables), "%s/ip6tables", dirs[i]);
        if (access(g_ip6tables, X_OK) == 0) {
            return;
        }
    }
    fprintf(stderr, "capi_test: no ip6tables\n");
    exit(2);
}

/* 1 when INPUT holds a rule tagged zel_nat_, 0 when not, -1 when it could
 * not be listed. Only async-signal-safe calls (_Fork, execve, read, waitpid). */
static int RuleListed(void) {
    static char listing[65536];
    size_t have = 0;
    int fds[2];
    pid_t pid;
    int status = 0;
    char* const argv[] = {(char*)"ip6tables", (char*)"-S", (char*)"INPUT", NULL};
    if (pipe(fds) != 0) {
        return -1;
    }
    pid = _Fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve(g_ip6tables, argv, environ);
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    for (;;) {
        ssize_t n = read(fds[0], listing + have, sizeof(listing) - 1 - have);
        if (n > 0) {
            have += (size_t)n;
        } else if (n == 0 || errno != EINTR || have == sizeof(listing) - 1) {
            break;
        }
    }
    close(fds[0]);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    listing[have] = '\0';
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return strstr(listing, "zel_nat_") != NULL ? 1 : 0;
}

static void SleepMs(long ms) {
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

/* Waits (at most 15 s) until a run's rule is in place. */
static int WaitForRule(void) {
    int i;
    for (i = 0; i < 300; ++i) {
        if (RuleListed() == 1) {
            return 1;
        }
        SleepMs(50);
    }
    return 0;
}

/* ---- a connect-back service that takes the connection and never answers,
 * so a run waits with its rule in place */

struct SSilentService {
    int fd;
    char url[256];
};

static void OpenSilentService(struct SSilentService* service) {
    struct sockaddr_in6 addr;
    socklen_t length = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    service->fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (service->fd < 0 || bind(service->fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
        listen(service->fd, 8) != 0 || getsockname(service->fd, (struct sockaddr*)&addr, &length) != 0) {
        fprintf(stderr, "capi_test: no silent service: %s\n", strerror(errno));
        exit(2);
    }
    snprintf(service->url, sizeof(service->url), "http://%s:%d/tcpconn", Env("ND_LAB_HOST"),
             ntohs(addr.sin6_port));
}

/* The connections the service took; closes it. */
static int CloseSilentService(struct SSilentService* service) {
    int count = 0;
    int conn;
    fcntl(service->fd, F_SETFL, O_NONBLOCK);
    while ((conn = accept(service->fd, NULL, NULL)) >= 0) {
        close(conn);
        ++count;
    }
    close(service->fd);
    return count;
}

/* ---- what the log callback saw */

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

static void FillServices(struct natdetect_options* options) {
    options->addr_url = Env("ND_LAB_ADDR_URL");
    options->connect_url = Env("ND_LAB_CONNECT_URL");
    options->sign_key = Env("ND_LAB_KEY");
    options->stun_fallback_ip = "";
    options->ipv6 = 1;
}

/* ---- the tests */

/* Wrong guards and missing arguments: no run, the result left as it was. */
static void TestGuards(void) {
    struct {
        const char* name;
        uint32_t options_size;
        uint32_t options_abi;
        uint32_t result_size;
        uint32_t result_abi;
    } cases[] = {
        {"options below the first layout", (uint32_t)NATDETECT_OPTIONS_FIRST_SIZE - 1, NATDETECT_ABI_VERSION,
         sizeof(struct natdetect_result), NATDETECT_ABI_VERSION},
        {"options uninitialised", 0xbebebebe, NATDETECT_ABI_VERSION, sizeof(struct natdetect_result),
         NATDETECT_ABI_VERSION},
        {"options newer", sizeof(struct natdetect_options), NATDETECT_ABI_VERSION + 1,
         sizeof(struct natdetect_result), NATDETECT_ABI_VERSION},
        {"result below the first layout", sizeof(struct natdetect_options), NATDETECT_ABI_VERSION,
         (uint32_t)NATDETECT_RESULT_FIRST_SIZE - 1, NATDETECT_ABI_VERSION},
        {"result older", sizeof(struct natdetect_options), NATDETECT_ABI_VERSION,
         sizeof(struct natdetect_result), 0},
    };
    size_t i;
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        struct natdetect_options options;
        struct natdetect_result result;
        natdetect_options_init(&options);
        natdetect_result_init(&result);
        options.struct_size = cases[i].options_size;
        options.abi_version = cases[i].options_abi;
        result.struct_size = cases[i].result_size;
        result.abi_version = cases[i].result_abi;
        result.hint = 77;
        if (natdetect_run(&options, &result) != NATDETECT_ERR_ABI || result.hint != 77) {
            fprintf(stderr, "FAIL guard case: %s\n", cases[i].name);
            g_failures++;
        }
    }
    {
        /* a newer caller that sets an option this library does not have */
        struct {
            struct natdetect_options options;
            unsigned char newer[16];
        } wide;
        struct natdetect_result result;
        CHECK(natdetect_options_init_size(&wide.options, sizeof(wide)) == 0);
        natdetect_result_init(&result);
        wide.newer[3] = 1;
        CHECK(natdetect_run(&wide.options, &result) == NATDETECT_ERR_ABI);
        CHECK(natdetect_run_json(&wide.options, NULL, 0) == NATDETECT_ERR_ABI);
    }
    {
        struct natdetect_options options;
        struct natdetect_result result;
        char text[8] = "x";
        natdetect_options_init(&options);
        natdetect_result_init(&result);
        CHECK(natdetect_run(NULL, &result) == NATDETECT_ERR_ARGUMENT);
        CHECK(natdetect_run(&options, NULL) == NATDETECT_ERR_ARGUMENT);
        CHECK(natdetect_run_json(NULL, text, sizeof(text)) == NATDETECT_ERR_ARGUMENT && text[0] == '\0');
        CHECK(natdetect_run_json(&options, NULL, 5) == NATDETECT_ERR_ARGUMENT);
    }
    {
        /* the exported init functions */
        unsigned char bytes[sizeof(struct natdetect_result) + 32];
        struct natdetect_result* result = (struct natdetect_result*)(void*)bytes;
        memset(bytes, 0xab, sizeof(bytes));
        CHECK(natdetect_result_init_size(NULL, sizeof(struct natdetect_result)) == NATDETECT_ERR_ARGUMENT);
        CHECK(natdetect_result_init_size(result, NATDETECT_RESULT_FIRST_SIZE - 1) == NATDETECT_ERR_ARGUMENT);
        CHECK(natdetect_result_init_size(result, 4097) == NATDETECT_ERR_ARGUMENT);
        CHECK(bytes[0] == 0xab);
        CHECK(natdetect_result_init_size(result, NATDETECT_RESULT_FIRST_SIZE) == 0);
        CHECK(result->struct_size == NATDETECT_RESULT_FIRST_SIZE &&
              result->abi_version == NATDETECT_ABI_VERSION);
        CHECK(result->hint == 0 && bytes[NATDETECT_RESULT_FIRST_SIZE - 1] == 0);
        CHECK(bytes[NATDETECT_RESULT_FIRST_SIZE] == 0xab);
        /* the whole layout: the fields that may be null start as null (-1) */
        CHECK(natdetect_result_init_size(result, sizeof(struct natdetect_result)) == 0);
        CHECK(result->port_preserved == -1 && result->hairpin == -1 && result->udp_blocked == -1);
        CHECK(result->mapping == NATDETECT_MAPPING_UNKNOWN && result->cgnat == 0 && result->advice == 0);
        CHECK(result->reachable == -1 && result->listen_port_busy == 0);
        CHECK(bytes[sizeof(struct natdetect_result)] == 0xab);
        CHECK(natdetect_options_init_size(NULL, sizeof(struct natdetect_options)) == NATDETECT_ERR_ARGUMENT);
    }
    {
        /* which services are not set up: a URL the caller gives is set up */
        struct natdetect_options options;
        int unset;
        natdetect_options_init(&options);
        options.addr_url = "http://svc.lab/get_addr";
        options.connect_url = "http://svc.lab/tcpconn";
        CHECK(natdetect_unset_services(&options) == 0);
        options.connect_url = "http://dead.name.invalid/tcpconn";
        CHECK(natdetect_unset_services(&options) == 0);
        /* "": the built-in default, a placeholder in the shipped build */
        options.connect_url = "";
        unset = natdetect_unset_services(&options);
        CHECK(unset == 0 || unset == NATDETECT_SERVICE_CONNECT_BACK);
        options.struct_size = 8;
        CHECK(natdetect_unset_services(&options) == NATDETECT_ERR_ABI);
        unset = natdetect_unset_services(NULL);
        CHECK(unset >= 0 && (unset & ~(NATDETECT_SERVICE_ADDR_QUERY | NATDETECT_SERVICE_CONNECT_BACK)) == 0);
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
    CHECK(strcmp(natdetect_mapping_text(NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT),
                 "address-and-port-dependent") == 0);
    CHECK(strcmp(natdetect_mapping_text(-1), "unknown") == 0);
    CHECK(strcmp(natdetect_filtering_text(NATDETECT_FILTERING_ENDPOINT_INDEPENDENT),
                 "endpoint-independent") == 0);
    CHECK(strcmp(natdetect_filtering_text(NATDETECT_MAPPING_NO_NAT), "unknown") == 0);
    CHECK(strcmp(natdetect_host_firewall_text(NATDETECT_FIREWALL_OPENED), "opened") == 0);
    CHECK(strcmp(natdetect_p2p_text(NATDETECT_P2P_HOLE_PUNCHING), "hole-punching") == 0);
    CHECK(strncmp(natdetect_advice_text(NATDETECT_ADVICE_CGNAT), "A carrier-grade NAT", 19) == 0);
    CHECK(strcmp(natdetect_advice_text(NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_UDP_BLOCKED), "unknown") ==
          0);
    CHECK(strcmp(natdetect_advice_text(0), "unknown") == 0);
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
    CHECK(result.struct_size == sizeof(result) && result.abi_version == NATDETECT_ABI_VERSION);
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

/* Callers of other layouts: one of the first layout (the library writes
 * nothing beyond its struct_size) with options of a newer, longer layout
 * whose newer fields are zero; then one of a longer result layout (the
 * library writes only its own fields). */
static void TestOtherLayouts(int port) {
    struct {
        struct natdetect_options options;
        unsigned char newer[24];
    } wide;
    unsigned char bytes[sizeof(struct natdetect_result) + 32];
    struct natdetect_result* result = (struct natdetect_result*)(void*)bytes;
    size_t i;
    int untouched = 1;

    CHECK(natdetect_options_init_size(&wide.options, sizeof(wide)) == 0);
    FillServices(&wide.options);
    wide.options.port = port;
    memset(bytes, 0x5a, sizeof(bytes));
    CHECK(natdetect_result_init_size(result, NATDETECT_RESULT_FIRST_SIZE) == 0);
    CHECK(natdetect_run(&wide.options, result) == 6);
    CHECK(result->struct_size == NATDETECT_RESULT_FIRST_SIZE);
    CHECK(result->listen_port == port && strcmp(result->connection_from, "::1") == 0);
    CHECK(result->log_length > 0);
    for (i = NATDETECT_RESULT_FIRST_SIZE; i < sizeof(bytes); ++i) {
        untouched &= bytes[i] == 0x5a;
    }
    CHECK(untouched);

    untouched = 1;
    memset(bytes, 0x5a, sizeof(bytes));
    CHECK(natdetect_result_init_size(result, sizeof(bytes)) == 0);
    memset(bytes + sizeof(struct natdetect_result), 0x5a, sizeof(bytes) - sizeof(struct natdetect_result));
    CHECK(natdetect_run(&wide.options, result) == 6);
    CHECK(result->struct_size == sizeof(bytes) && result->listen_port == port);
    for (i = sizeof(struct natdetect_result); i < sizeof(bytes); ++i) {
        untouched &= bytes[i] == 0x5a;
    }
    CHECK(untouched);
}

/* natdetect_run_json: the command's object for one run, snprintf's contract. */
static void TestRunJson(int port) {
    static char text[4096];
    static const char* const head = "{\"version\":\"" NATDETECT_VERSION "\",\"nat\":6,\"raw_nat\":6,";
    char small[16];
    struct natdetect_options options;
    int length;
    natdetect_options_init(&options);
    FillServices(&options);
    options.port = port;
    length = natdetect_run_json(&options, text, sizeof(text));
    CHECK(length > 0 && (size_t)length == strlen(text));
    CHECK(strncmp(text, head, strlen(head)) == 0);
    CHECK(strstr(text, "\"reachable\":false,\"hint\":6,") != NULL);
    CHECK(strstr(text, "\"ipv6\":true,\"runs\":1,\"local_ip\":\"\",\"public_ip\":\"::1\",") != NULL);
    CHECK(
        strstr(text, "\"connection_arrived\":true,\"connection_public\":false,\"connection_from\":\"::1\"") !=
        NULL);
    CHECK(text[length - 1] == '}');

    memset(small, 'x', sizeof(small));
    length = natdetect_run_json(&options, small, 12);
    CHECK(length > 200);
    CHECK(strlen(small) == 11 && strncmp(small, text, 11) == 0 && small[12] == 'x');
}

/* ---- what a run leaves of the caller's signal handling */

static volatile sig_atomic_t g_sigintCount = 0;
static volatile sig_atomic_t g_ruleAtSigint = -2;

static void CallerSigint(int signal) {
    (void)signal;
    if (g_sigintCount++ == 0) {
        g_ruleAtSigint = RuleListed();
    }
}

static void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, NULL);
}

/* The action's handler and flags (those a caller sets; the C library adds
 * one of its own). */
static int ActionIs(int signal, void (*handler)(int), int flags) {
    const int known = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
    struct sigaction current;
    sigaction(signal, NULL, &current);
    return current.sa_handler == handler && (current.sa_flags & known) == flags;
}

static int SameMask(const sigset_t* a, const sigset_t* b) {
    int signal;
    for (signal = 1; signal < 65; ++signal) {
        if (sigismember(a, signal) != sigismember(b, signal)) {
            return 0;
        }
    }
    return 1;
}

/* After a run: the caller's actions and mask as before, and a SIGINT reaches
 * the caller's handler (before, the library's handler stayed and ended the
 * process with status 0 on it). */
static void TestCallerHandlingAfterRun(int port) {
    struct natdetect_options options;
    struct natdetect_result result;
    sigset_t blocked;
    sigset_t before;
    sigset_t after;
    int ours;
    SetAction(SIGINT, CallerSigint);
    SetAction(SIGTERM, SIG_IGN);
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, NULL);
    sigprocmask(SIG_BLOCK, NULL, &before);
    natdetect_options_init(&options);
    natdetect_result_init(&result);
    FillServices(&options);
    options.port = port;
    CHECK(natdetect_run(&options, &result) == 6);

    sigprocmask(SIG_BLOCK, NULL, &after);
    CHECK(SameMask(&before, &after));
    ours = ActionIs(SIGINT, CallerSigint, 0);
    CHECK(ours);
    CHECK(ActionIs(SIGTERM, SIG_IGN, 0));
    CHECK(ActionIs(SIGPIPE, SIG_DFL, 0));
    CHECK(ActionIs(SIGQUIT, SIG_DFL, 0));
    CHECK(ActionIs(SIGSEGV, SIG_DFL, 0));
    CHECK(ActionIs(SIGFPE, SIG_DFL, 0));
    if (ours) { /* else the library's handler would end this test with status 0 */
        g_sigintCount = 0;
        raise(SIGINT);
        CHECK(g_sigintCount == 1);
    }
    sigprocmask(SIG_UNBLOCK, &blocked, NULL);
}

/* SIGTERM (ignored by the caller) and then SIGINT during a run: the ignored
 * signal changes nothing; on SIGINT the run's rule is removed before the
 * caller's handler runs, the run ends early (no second connect-back request)
 * and says so. */
static void TestSigintDuringRun(int port) {
    static char log[65536];
    struct SSilentService silent;
    struct natdetect_options options;
    struct natdetect_result result;
    pid_t watcher;
    int status = 0;
    SetAction(SIGINT, CallerSigint);
    SetAction(SIGTERM, SIG_IGN);
    g_sigintCount = 0;
    g_ruleAtSigint = -2;
    OpenSilentService(&silent);
    watcher = fork();
    if (watcher == 0) {
        if (WaitForRule()) {
            kill(getppid(), SIGTERM);
            SleepMs(200);
            kill(getppid(), SIGINT);
            _exit(0);
        }
        _exit(1);
    }
    natdetect_options_init(&options);
    natdetect_result_init(&result);
    FillServices(&options);
    options.connect_url = silent.url;
    options.port = port;
    options.log_buffer = log;
    options.log_buffer_size = sizeof(log);
    CHECK(natdetect_run(&options, &result) == NATDETECT_ERR_INTERRUPTED);
    waitpid(watcher, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(g_sigintCount == 1);
    CHECK(g_ruleAtSigint == 0);
    CHECK(RuleListed() == 0);
    CHECK(CloseSilentService(&silent) == 1);
    CHECK(result.listen_port == port && strcmp(result.public_ip, "::1") == 0);
    CHECK(result.log_length == strlen(log));
    CHECK(strstr(log, "receive SIG 2\n") != NULL);
    CHECK(strstr(log, "receive SIG 15\n") == NULL);
    CHECK(strstr(log, "run stopped by signal 2\n") != NULL);
    CHECK(strstr(log, " -D INPUT -p tcp --dport ") != NULL);
    CHECK(ActionIs(SIGINT, CallerSigint, 0));
    CHECK(ActionIs(SIGTERM, SIG_IGN, 0));
}

/* A caller that leaves SIGINT at its default action: the run's rule is
 * removed, then SIGINT ends the caller as it would without the library. */
static void TestSigintDuringRunWithDefaultAction(int port) {
    struct SSilentService silent;
    pid_t caller;
    int status = 0;
    OpenSilentService(&silent);
    caller = fork();
    if (caller == 0) {
        struct natdetect_options options;
        struct natdetect_result result;
        SetAction(SIGINT, SIG_DFL);
        natdetect_options_init(&options);
        natdetect_result_init(&result);
        FillServices(&options);
        options.connect_url = silent.url;
        options.port = port;
        natdetect_run(&options, &result);
        _exit(0); /* not reached */
    }
    CHECK(caller > 0 && WaitForRule());
    kill(caller, SIGINT);
    CHECK(waitpid(caller, &status, 0) == caller);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    CHECK(RuleListed() == 0);
    CloseSilentService(&silent);
}

/* A fault in another thread during a run, as a Go program has it: that thread
 * has a 32 KiB alternate signal stack (with a guard page below) and a handler
 * that recovers from the fault (as Go turns it into a panic). The library's
 * handler runs on that stack (SA_ONSTACK) and fits into it, removes the
 * run's rule and an expired one, and the fault then reaches the caller's
 * handler as the real fault it is. */

static const size_t ALT_STACK_SIZE = 32768;
static sigjmp_buf g_recover;
static volatile sig_atomic_t g_faultCode = 0;
static void* volatile g_faultAddr = NULL;
static volatile sig_atomic_t g_ruleAtFault = -2;

static void CallerSegv(int signal, siginfo_t* info, void* context) {
    (void)signal;
    (void)context;
    g_faultCode = info->si_code;
    g_faultAddr = info->si_addr;
    g_ruleAtFault = RuleListed();
    siglongjmp(g_recover, 1);
}

struct SFaultThread {
    char* page;  /* PROT_NONE: the fault */
    int ready;   /* the rule was there */
    int onstack; /* the library's action had SA_ONSTACK during the run */
    int recovered;
};

static void* FaultThread(void* arg) {
    struct SFaultThread* fault = (struct SFaultThread*)arg;
    stack_t stack;
    struct sigaction during;
    char* region =
        (char*)mmap(NULL, ALT_STACK_SIZE + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED || mprotect(region, 4096, PROT_NONE) != 0) {
        return NULL;
    }
    stack.ss_sp = region + 4096;
    stack.ss_size = ALT_STACK_SIZE;
    stack.ss_flags = 0;
    sigaltstack(&stack, NULL);
    fault->ready = WaitForRule();
    /* an expired rule: the handler's expiry pass deletes it, its deepest path */
    fault->ready &=
        system("ip6tables -I INPUT -p tcp --dport 4999 -j ACCEPT -m comment --comment zel_nat_1000") == 0;
    sigaction(SIGSEGV, NULL, &during);
    fault->onstack = (during.sa_flags & SA_ONSTACK) != 0 && (during.sa_flags & SA_SIGINFO) != 0 &&
                     during.sa_sigaction != CallerSegv;
    if (fault->ready && sigsetjmp(g_recover, 1) == 0) {
        fault->page[0] = 1;
    }
    fault->recovered = g_faultCode != 0;
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, NULL);
    return NULL;
}

static void TestFaultDuringRunReachesCaller(int port) {
    struct SSilentService silent;
    struct natdetect_options options;
    struct natdetect_result result;
    struct SFaultThread fault;
    struct sigaction action;
    pthread_t thread;
    int code;
    memset(&fault, 0, sizeof(fault));
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = CallerSegv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, NULL);
    fault.page = (char*)mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    OpenSilentService(&silent);
    natdetect_options_init(&options);
    natdetect_result_init(&result);
    FillServices(&options);
    options.connect_url = silent.url;
    options.port = port;
    CHECK(fault.page != MAP_FAILED && pthread_create(&thread, NULL, FaultThread, &fault) == 0);
    code = natdetect_run(&options, &result);
    pthread_join(thread, NULL);
    CHECK(code == NATDETECT_ERR_INTERRUPTED);
    CHECK(fault.ready && fault.onstack && fault.recovered);
    CHECK(g_faultCode == SEGV_ACCERR && g_faultAddr == fault.page);
    CHECK(g_ruleAtFault == 0);
    CHECK(RuleListed() == 0);
    CHECK(CloseSilentService(&silent) == 1);
    sigaction(SIGSEGV, NULL, &action);
    CHECK(action.sa_sigaction == CallerSegv);
    munmap(fault.page, 4096);
    signal(SIGSEGV, SIG_DFL);
}

int main(void) {
    /* everything the library might write to standard output lands here */
    char captured[256];
    FILE* sink = tmpfile();
    int stdoutCopy = dup(STDOUT_FILENO);
    ssize_t stray;
    if (sink == NULL || stdoutCopy < 0 || dup2(fileno(sink), STDOUT_FILENO) < 0) {
        fprintf(stderr, "capi_test: cannot capture standard output\n");
        return 2;
    }
    FindIp6tables();

    TestGuards();
    TestTexts();
    TestRunWithOptions(3471);
    TestLogBuffers(3472);
    TestUnsetFieldsUseTheEnvironment();
    TestOtherLayouts(3473);
    TestRunJson(3474);
    TestCallerHandlingAfterRun(3475);
    TestSigintDuringRun(3476);
    TestSigintDuringRunWithDefaultAction(3478);
    TestFaultDuringRunReachesCaller(3477);

    fflush(stdout);
    dup2(stdoutCopy, STDOUT_FILENO);
    close(stdoutCopy);
    stray = pread(fileno(sink), captured, sizeof(captured) - 1, 0);
    captured[stray > 0 ? stray : 0] = '\0';
    if (stray != 0) {
        fprintf(stderr, "FAIL the library wrote to standard output: %s...\n", captured);
        g_failures++;
    }
    if (g_failures != 0) {
        fprintf(stderr, "capi_test: %d check(s) failed\n", g_failures);
        return 1;
    }
    printf("capi_test: every check holds\n");
    return 0;
}
